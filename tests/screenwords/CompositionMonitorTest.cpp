// The composition marker through real files and real inotify on a real
// main loop, the translator's part played by plain file calls.
#include "screenwords/CompositionMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "kit/TempDir.h"
#include "platform/Locations.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"
#include "kit/FileMode.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vexo {
namespace {

constexpr std::chrono::milliseconds kPatience = 30s;
// How long a test waits to see that nothing comes.
constexpr std::chrono::milliseconds kQuiet = 200ms;

using test::modeOf;

// What the translator does: an empty marker file, created and removed.
void createEmpty(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

class CompositionMonitorTest : public ::testing::Test {
 protected:
  fs::path cache() const { return locations::cachesFolder() / "Glanceword"; }
  fs::path activity() const { return cache() / "activity"; }

  // A monitor whose handler records, at each call, whether the marker is
  // there: what the controller looks at.
  std::unique_ptr<CompositionMonitor> make() {
    return std::make_unique<CompositionMonitor>(cache(), loop_, [this] {
      EXPECT_TRUE(loop_.isLoopThread());
      seen_.push_back(fs::exists(activity() / "composing"));
    });
  }

  // Runs the loop until the handler has seen the marker as `present`.
  bool runUntilSeen(bool present) {
    return loop_.runUntil([&] { return !seen_.empty() && seen_.back() == present; }, kPatience);
  }

  test::TempDir home_;
  test::ScopedEnv homeVariable_{"HOME", home_.path().string()};
  test::ScopedEnv cacheVariable_{"XDG_CACHE_HOME", std::nullopt};
  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  std::vector<bool> seen_;
};

TEST_F(CompositionMonitorTest, StartAnnouncesTheFeaturePrivately) {
  const mode_t previous = ::umask(0);
  auto monitor = make();
  ::umask(previous);
  EXPECT_EQ(monitor->directory(), activity());
  EXPECT_EQ(monitor->marker(), activity() / "composing");
  EXPECT_EQ(monitor->enabled(), activity() / "enabled");
  EXPECT_EQ(modeOf(cache()), 0700u);
  EXPECT_EQ(modeOf(activity()), 0700u);
  EXPECT_EQ(modeOf(activity() / "enabled"), 0600u);
  EXPECT_EQ(fs::file_size(activity() / "enabled"), 0u);
}

TEST_F(CompositionMonitorTest, TheMarkerComingAndGoingIsNoticedOnTheMainLoop) {
  auto monitor = make();
  createEmpty(monitor->marker());
  EXPECT_TRUE(runUntilSeen(true));
  fs::remove(monitor->marker());
  EXPECT_TRUE(runUntilSeen(false));

  // A marker renamed into place counts as created, one renamed away as
  // removed.
  createEmpty(activity() / "composing.new");
  fs::rename(activity() / "composing.new", monitor->marker());
  EXPECT_TRUE(runUntilSeen(true));
  fs::rename(monitor->marker(), activity() / "composing.old");
  EXPECT_TRUE(runUntilSeen(false));
}

TEST_F(CompositionMonitorTest, AMarkerLeftFromAnEarlierRunIsDeletedAtStart) {
  file::createPrivateFolders(activity());
  createEmpty(activity() / "composing");
  auto monitor = make();
  EXPECT_FALSE(fs::exists(monitor->marker()));
  // A new marker is still noticed.
  createEmpty(monitor->marker());
  EXPECT_TRUE(runUntilSeen(true));
}

TEST_F(CompositionMonitorTest, ClearMarkerDeletesItAndTheHandlerHearsOfIt) {
  auto monitor = make();
  createEmpty(monitor->marker());
  ASSERT_TRUE(runUntilSeen(true));
  monitor->clearMarker();
  EXPECT_FALSE(fs::exists(monitor->marker()));
  EXPECT_TRUE(runUntilSeen(false));
  // A missing marker is no error.
  monitor->clearMarker();
}

TEST_F(CompositionMonitorTest, StopRemovesOurFilesAndTheEmptyFolderAndEndsTheWatch) {
  auto monitor = make();
  createEmpty(monitor->marker());
  ASSERT_TRUE(runUntilSeen(true));
  monitor->stop();
  EXPECT_FALSE(fs::exists(activity()));
  EXPECT_TRUE(fs::exists(cache()));

  const std::size_t calls = seen_.size();
  file::createPrivateFolders(activity());
  createEmpty(activity() / "composing");
  loop_.runUntil([] { return false; }, kQuiet);
  EXPECT_EQ(seen_.size(), calls);
  monitor->stop();  // a second stop does nothing
  EXPECT_TRUE(fs::exists(activity() / "composing"));
}

TEST_F(CompositionMonitorTest, AFolderHoldingOtherFilesStaysAfterStop) {
  auto monitor = make();
  createEmpty(monitor->marker());
  createEmpty(activity() / "translator.log");
  monitor.reset();  // the destructor stops
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(activity()), fs::directory_iterator()),
            std::vector<fs::path>{activity() / "translator.log"});
}

TEST_F(CompositionMonitorTest, TheHandlerMayDestroyTheMonitor) {
  std::unique_ptr<CompositionMonitor> monitor;
  int calls = 0;
  monitor = std::make_unique<CompositionMonitor>(cache(), loop_, [&] {
    monitor.reset();
    ++calls;  // the handler goes on after its monitor went
  });
  createEmpty(activity() / "composing");
  // Several events wait in one batch; the handler runs once and ends it.
  createEmpty(activity() / "other");
  EXPECT_TRUE(loop_.runUntil([&] { return monitor == nullptr; }, kPatience));
  loop_.runUntil([] { return false; }, kQuiet);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(activity() / "enabled"));
  EXPECT_FALSE(fs::exists(activity() / "composing"));
}

}  // namespace
}  // namespace vexo

// What was on the screen stays with its user: the words file and the
// composition marker refuse folders that are not this user's own and
// closed to others, and write nothing there.
#include "screenwords/ScreenWordsFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "kit/ManualMainQueue.h"
#include "kit/NotPrivateFolders.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "platform/Locations.h"
#include "screenwords/CompositionMonitor.h"
#include "screenwords/Snapshot.h"
#include "support/EventLoop.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// Everything below `root`, as relative paths.
std::vector<std::string> treeOf(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ScreenWordsFolderTest : public ::testing::Test {
 protected:
  fs::path home() const { return temp_ / "home"; }
  fs::path cache() const { return locations::cachesFolder() / "Glanceword"; }
  std::string refusal(const fs::path& folder) const {
    return "Screen word data is kept in " + folder.string() +
           ", which must be a folder of yours closed to other users.";
  }

  test::EnglishInterface english_;
  test::TempDir temp_;
  test::ScopedEnv homeVariable_{"HOME", home().string()};
  test::ScopedEnv cacheVariable_{"XDG_CACHE_HOME", std::nullopt};
  test::ManualMainQueue queue_;
  ScopedMainQueue installed_{queue_};
  EventLoop loop_;
};

TEST_F(ScreenWordsFolderTest, ACacheFolderThatIsNotPrivateIsRefused) {
  for (const test::NotPrivateFolder& c : test::notPrivateFolders()) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
    fs::remove_all(home());
    file::createPrivateFolders(cache().parent_path());
    c.make(cache());
    const auto before = treeOf(home());

    try {
      Snapshot snapshot(cache(), queue_);
      ADD_FAILURE() << "the words file was set up";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), refusal(cache()));
    }
    try {
      CompositionMonitor monitor(cache(), loop_, [] {});
      ADD_FAILURE() << "the marker was set up";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), refusal(cache()));
    }
    EXPECT_EQ(treeOf(home()), before);
  }
}

TEST_F(ScreenWordsFolderTest, AnActivityFolderThatIsNotPrivateIsRefused) {
  for (const test::NotPrivateFolder& c : test::notPrivateFolders()) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    fs::remove_all(home());
    file::createPrivateFolders(cache());
    c.make(cache() / "activity");
    const auto before = treeOf(home());

    try {
      CompositionMonitor monitor(cache(), loop_, [] {});
      ADD_FAILURE() << "the marker was set up";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), refusal(cache() / "activity"));
    }
    // No "enabled" anywhere, also not where a link points.
    EXPECT_EQ(treeOf(home()), before);
  }
}

}  // namespace
}  // namespace vexo

// One instance per user: the first claim holds the instance, a later one
// knocks (the first brings its window forward and answers) and gets
// nothing; a launch while the first quits starts normally, one the first
// never answers is reported; quitting leaves nothing behind, and a stale
// socket does not block a start.
#include "app/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/AppError.h"
#include "kit/EventLoopWait.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using namespace std::chrono_literals;

// A socket bound at `path` that listens (when asked) but never accepts.
UniqueFd boundSocket(const fs::path& path, bool listening) {
  UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    EXPECT_EQ(::listen(bound.get(), 4), 0);
  }
  return bound;
}

TEST(SingleInstanceTest, SecondClaimRaisesTheFirstAndGetsNothing) {
  test::TempDir folder;
  EventLoop loop;
  int raised = 0;
  std::unique_ptr<SingleInstance> first = SingleInstance::claim(folder / "instance", loop, [&] { ++raised; });
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fs::exists(first->socketPath()));
  EXPECT_EQ(fs::status(folder / "instance").permissions() & fs::perms::all, fs::perms::owner_all);

  // The later launch: another process in life, another descriptor here
  // (flock excludes both alike).
  std::unique_ptr<SingleInstance> second;
  EventLoop otherLoop;
  std::thread launch([&] { second = SingleInstance::claim(folder / "instance", otherLoop, [] {}); });
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return raised == 1; }));
  launch.join();
  EXPECT_EQ(second, nullptr);

  first.reset();
  EXPECT_FALSE(fs::exists(folder / "instance")) << "quitting leaves the folder, its socket or its lock behind";
  std::unique_ptr<SingleInstance> again = SingleInstance::claim(folder / "instance", loop, [] {});
  EXPECT_NE(again, nullptr) << "the instance is free once the first is gone";
}

// The first has begun to quit: it no longer answers and lets go of the
// instance once its services have stopped. A launch meanwhile waits for it
// and starts, instead of handing over to an instance that is going.
TEST(SingleInstanceTest, ALaunchWhileTheFirstQuitsStartsNormally) {
  test::TempDir folder;
  EventLoop loop;
  std::unique_ptr<SingleInstance> first = SingleInstance::claim(folder / "instance", loop, [] {});
  ASSERT_NE(first, nullptr);
  first->stopAnswering();
  EXPECT_FALSE(fs::exists(first->socketPath()));

  // The later launch, on a thread with its own loop as another process has.
  bool started = false, listening = false;
  std::thread launch([&] {
    EventLoop otherLoop;
    std::unique_ptr<SingleInstance> second = SingleInstance::claim(folder / "instance", otherLoop, [] {});
    started = second != nullptr;
    listening = started && fs::exists(second->socketPath());
  });
  std::this_thread::sleep_for(300ms);
  first.reset();
  launch.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(listening);
}

// The instance stays held and nobody answers (a hung first instance, or
// one without its socket): the launch says so instead of claiming that a
// window came forward.
TEST(SingleInstanceTest, AHeldInstanceThatNeverAnswersIsReported) {
  test::EnglishInterface english;
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listens, never accepts" : "no socket");
    test::TempDir folder;
    fs::create_directories(folder / "instance");
    fs::permissions(folder / "instance", fs::perms::owner_all);
    std::optional<file::FileLock> held = file::FileLock::tryLockRemovable(folder / "instance/instance.lock");
    ASSERT_TRUE(held);
    UniqueFd socket;
    if (listening) socket = boundSocket(folder / "instance/instance.sock", true);
    EventLoop loop;
    try {
      SingleInstance::claim(folder / "instance", loop, [] {}, 600ms);
      ADD_FAILURE() << "the launch claimed a handover nobody answered";
    } catch (const AppError& error) {
      EXPECT_STREQ(error.what(), "vexo-companion is already running but does not answer.");
    }
  }
}

// A crashed run leaves its socket file; nothing listens there any more.
TEST(SingleInstanceTest, StaleSocketOfACrashedRunDoesNotBlockAStart) {
  test::TempDir folder;
  fs::create_directories(folder / "instance");
  fs::permissions(folder / "instance", fs::perms::owner_all);
  { UniqueFd bound = boundSocket(folder / "instance/instance.sock", false); }
  ASSERT_TRUE(fs::exists(folder / "instance/instance.sock"));
  EventLoop loop;
  std::unique_ptr<SingleInstance> instance = SingleInstance::claim(folder / "instance", loop, [] {});
  EXPECT_NE(instance, nullptr);
}

TEST(SingleInstanceTest, DefaultFolderIsInTheRuntimeFolder) {
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(SingleInstance::defaultFolder(), fs::path("/run/user/1234/vexo-companion"));
  }
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", "relative");
  test::ScopedEnv caches("XDG_CACHE_HOME", "/tmp/caches");
  EXPECT_EQ(SingleInstance::defaultFolder(), fs::path("/tmp/caches/vexo-companion"));
}

}  // namespace
}  // namespace vexo

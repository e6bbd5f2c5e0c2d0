// One instance per user: the first claim holds the instance, a later one
// knocks (the first brings its window forward) and gets nothing; the
// socket goes with the instance, and a stale one does not block a start.
#include "app/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kit/EventLoopWait.h"
#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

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

  const fs::path socket = first->socketPath();
  first.reset();
  EXPECT_FALSE(fs::exists(socket)) << "quitting leaves no socket behind";
  std::unique_ptr<SingleInstance> again = SingleInstance::claim(folder / "instance", loop, [] {});
  EXPECT_NE(again, nullptr) << "the instance is free once the first is gone";
}

// A crashed run leaves its socket file; nothing listens there any more.
TEST(SingleInstanceTest, StaleSocketOfACrashedRunDoesNotBlockAStart) {
  test::TempDir folder;
  fs::create_directories(folder / "instance");
  fs::permissions(folder / "instance", fs::perms::owner_all);
  {
    UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "instance/instance.sock").string();
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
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

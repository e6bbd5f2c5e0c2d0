#include "library/sync/SyncFolderLock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/DictionarySyncFixture.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::messageOf;

class SyncFolderLockTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
  test::TempDir dir_;
};

TEST_F(SyncFolderLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const fs::path folder = dir_ / "sync";
  fs::create_directory(folder);
  {
    std::optional<SyncFolderLock> first = SyncFolderLock::take(folder);
    EXPECT_EQ(messageOf([&] { SyncFolderLock::take(folder); }), test::kAlreadyRunning);
    // The same lock as every other flock holder of the folder takes.
    EXPECT_FALSE(file::FileLock::tryLock(folder));
    // Through a link to the folder, too: the lock is on the folder itself.
    fs::create_directory_symlink(folder, dir_ / "link");
    EXPECT_EQ(messageOf([&] { SyncFolderLock::take(dir_ / "link"); }), test::kAlreadyRunning);
  }
  EXPECT_EQ(messageOf([&] { SyncFolderLock::take(folder); }), "(no error)");
  std::optional<file::FileLock> other = file::FileLock::tryLock(folder);
  ASSERT_TRUE(other);
  EXPECT_EQ(messageOf([&] { SyncFolderLock::take(folder); }), test::kAlreadyRunning);
  EXPECT_TRUE(fs::is_empty(folder)) << "the lock leaves nothing in the folder";
}

TEST_F(SyncFolderLockTest, AnotherProcessIsRefused) {
  const fs::path folder = dir_.path();
  std::optional<SyncFolderLock> held = SyncFolderLock::take(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(messageOf([&] { SyncFolderLock::take(folder); }) == test::kAlreadyRunning ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The input method wants a folder at this path: the lock must never put a
// file there, nor change one that is there.
TEST_F(SyncFolderLockTest, NeverCreatesOrChangesAnythingAtThePath) {
  const fs::path missing = dir_ / "missing";
  EXPECT_EQ(messageOf([&] { SyncFolderLock::take(missing); }), test::kCannotOpen);
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
  EXPECT_EQ(messageOf([&] { SyncFolderLock::take(dir_ / "missing/deeper"); }), test::kCannotOpen);
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));

  const fs::path file = dir_.write("file", "keep");
  EXPECT_EQ(messageOf([&] { SyncFolderLock::take(file); }), test::kCannotOpen);
  EXPECT_EQ(test::readAll(file), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));

  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(messageOf([&] { SyncFolderLock::take(dir_ / "dangling"); }), test::kCannotOpen);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nowhere")));
}

}  // namespace
}  // namespace vexo

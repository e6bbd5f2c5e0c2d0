#include "library/learned/SnapshotFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/Digest.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/DictionarySyncFixture.h"
#include "support/UniqueFd.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::messageOf;

class SnapshotFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "sync";
    fs::create_directory(root_);
    fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_);
  }
  SnapshotFolder folder() const { return SnapshotFolder(fd_.get()); }

  test::EnglishInterface english_;
  test::TempDir dir_;
  fs::path root_;
  UniqueFd fd_;
};

TEST_F(SnapshotFolderTest, ListsSnapshotPathsOneLevelDownByName) {
  dir_.write("sync/dev/luna.userdb.txt", "x");
  dir_.write("sync/dev/a.b.userdb.txt", "x");
  dir_.write("sync/Other_2-x/terra.userdb.txt", "x");
  fs::create_directory(root_ / "dev/folder.userdb.txt");
  fs::create_symlink(root_ / "dev/luna.userdb.txt", root_ / "dev/link.userdb.txt");
  ASSERT_EQ(::mkfifo((root_ / "dev/fifo.userdb.txt").c_str(), 0600), 0);
  // Passed over:
  dir_.write("sync/top.userdb.txt", "x");
  dir_.write("sync/dev/.hidden.userdb.txt", "x");
  dir_.write("sync/dev/notes.txt", "x");
  dir_.write("sync/dev/deeper/n.userdb.txt", "x");
  dir_.write("sync/.hidden/n.userdb.txt", "x");
  dir_.write("sync/bad name/n.userdb.txt", "x");
  dir_.write("sync/a.b/n.userdb.txt", "x");
  fs::create_directory(dir_ / "outside");
  dir_.write("outside/n.userdb.txt", "x");
  fs::create_directory_symlink(dir_ / "outside", root_ / "linked");
  dir_.write("sync/plainfile", "x");

  const std::vector<std::string> expected = {
      "Other_2-x/terra.userdb.txt", "dev/a.b.userdb.txt",   "dev/fifo.userdb.txt",
      "dev/folder.userdb.txt",      "dev/link.userdb.txt", "dev/luna.userdb.txt",
  };
  EXPECT_EQ(folder().list(), expected);
}

TEST_F(SnapshotFolderTest, ReplaceCreatesTheFolderAndWritesWhenUnchanged) {
  bool flagged = false;
  folder().replace("new/luna.userdb.txt", std::nullopt, "first", test::kLimit,
                   [&] { flagged = true; });
  EXPECT_TRUE(flagged);
  EXPECT_EQ(test::readAll(root_ / "new/luna.userdb.txt"), "first");

  folder().replace("new/luna.userdb.txt", sha256Hex("first"), "second", test::kLimit, nullptr);
  EXPECT_EQ(test::readAll(root_ / "new/luna.userdb.txt"), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "new"), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST_F(SnapshotFolderTest, ReplaceKeepsAFileThatChangedSinceItWasRead) {
  dir_.write("sync/dev/luna.userdb.txt", "newer");
  for (const std::optional<std::string>& expected :
       {std::optional<std::string>(), std::optional<std::string>(sha256Hex("older"))}) {
    bool flagged = false;
    EXPECT_EQ(messageOf([&] {
                folder().replace("dev/luna.userdb.txt", expected, "merged", test::kLimit,
                                 [&] { flagged = true; });
              }),
              test::kLocalChanged);
    EXPECT_FALSE(flagged) << "nothing is flagged for a write that never happens";
    EXPECT_EQ(test::readAll(root_ / "dev/luna.userdb.txt"), "newer");
  }
  // A file that went away since it was read counts as a change too.
  EXPECT_EQ(messageOf([&] {
              folder().replace("dev/gone.userdb.txt", sha256Hex("older"), "x", test::kLimit, nullptr);
            }),
            test::kLocalChanged);
  EXPECT_FALSE(fs::exists(root_ / "dev/gone.userdb.txt"));
}

TEST_F(SnapshotFolderTest, ReplaceNeverWritesThroughALink) {
  fs::create_directory(dir_ / "outside");
  dir_.write("outside/luna.userdb.txt", "theirs");
  fs::create_directory_symlink(dir_ / "outside", root_ / "linked");
  fs::create_directory(root_ / "dev");
  fs::create_symlink(dir_ / "outside/luna.userdb.txt", root_ / "dev/luna.userdb.txt");

  EXPECT_EQ(messageOf([&] {
              folder().replace("linked/luna.userdb.txt", sha256Hex("theirs"), "x", test::kLimit,
                               nullptr);
            }),
            test::kSymbolicLink);
  EXPECT_EQ(messageOf([&] {
              folder().replace("dev/luna.userdb.txt", sha256Hex("theirs"), "x", test::kLimit, nullptr);
            }),
            test::kSymbolicLink);
  EXPECT_EQ(test::readAll(dir_ / "outside/luna.userdb.txt"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);

  // A file where the folder should be is a file-system error.
  dir_.write("sync/plain", "keep");
  try {
    folder().replace("plain/luna.userdb.txt", std::nullopt, "x", test::kLimit, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::not_a_directory);
  }
  EXPECT_EQ(test::readAll(root_ / "plain"), "keep");
}

// The descriptor names the folder, so the work follows it wherever it goes
// and never lands in whatever replaced it at its old path.
TEST_F(SnapshotFolderTest, WorkStaysInTheFolderOfTheDescriptor) {
  dir_.write("sync/dev/luna.userdb.txt", "one");
  fs::rename(root_, dir_ / "moved");
  fs::create_directory(dir_ / "decoy");
  fs::create_directory_symlink(dir_ / "decoy", root_);

  EXPECT_EQ(folder().read("dev/luna.userdb.txt", test::kLimit), "one");
  folder().replace("dev/luna.userdb.txt", sha256Hex("one"), "two", test::kLimit, nullptr);
  EXPECT_EQ(test::readAll(dir_ / "moved/dev/luna.userdb.txt"), "two");
  EXPECT_TRUE(fs::is_empty(dir_ / "decoy"));
}

}  // namespace
}  // namespace vexo

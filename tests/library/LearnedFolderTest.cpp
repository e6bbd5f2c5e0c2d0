#include "library/LearnedFolder.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "foundation/AppError.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"

namespace vexo::library {
namespace {

namespace fs = std::filesystem;

class LearnedFolderTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
  void SetUp() override {
    sync_ = dir_ / "sync";
    fs::create_directory(sync_);
  }
  void write(const std::string& relative) { dir_.write("sync/" + relative, "#@/db_name\tn\n"); }

  test::TempDir dir_;
  fs::path sync_;
};

TEST_F(LearnedFolderTest, NothingToListWithoutAFolder) {
  EXPECT_TRUE(scan(std::nullopt, true).empty());
  EXPECT_TRUE(scan(dir_ / "missing", true).empty());
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  EXPECT_TRUE(scan(dir_ / "dangling", true).empty());
  EXPECT_TRUE(scan(sync_, true).empty()) << "an empty folder";
}

TEST_F(LearnedFolderTest, ListsSnapshotsOneLevelDown) {
  const std::string folder96(96, 'f');
  const std::string folder97(97, 'f');
  write("u/n.userdb.txt");
  write("u/a.b.userdb.txt");
  write("Main-2_x/luna_pinyin.userdb.txt");
  write(folder96 + "/n.userdb.txt");
  // Not listed:
  write("n.userdb.txt");              // no user folder
  write("u/v/n.userdb.txt");          // too deep
  write("u/N.USERDB.TXT");            // the pattern is case-sensitive
  write("u/notes.txt");               // not a snapshot
  write("u/.h.userdb.txt");           // hidden, though the pattern accepts it
  write(".hidden/n.userdb.txt");      // inside a hidden user folder
  write(folder97 + "/n.userdb.txt");  // user folder name too long
  write("a.b/n.userdb.txt");          // "." not allowed in a user folder
  fs::create_directories(sync_ / "u/d.userdb.txt");  // folders are never listed
  ASSERT_EQ(::mkfifo((sync_ / "u/p.userdb.txt").c_str(), 0600), 0);
  dir_.write("elsewhere/n.userdb.txt", "x");
  fs::create_directory_symlink(dir_ / "elsewhere", sync_ / "linked");
  fs::create_symlink(dir_ / "elsewhere/n.userdb.txt", sync_ / "u/link.userdb.txt");

  const LearnedFiles expected{
      {"Learned/u/n.userdb.txt", sync_ / "u/n.userdb.txt"},
      {"Learned/u/a.b.userdb.txt", sync_ / "u/a.b.userdb.txt"},
      {"Learned/Main-2_x/luna_pinyin.userdb.txt", sync_ / "Main-2_x/luna_pinyin.userdb.txt"},
      {"Learned/" + folder96 + "/n.userdb.txt", sync_ / folder96 / "n.userdb.txt"},
  };
  EXPECT_EQ(scan(sync_, true), expected);
}

TEST_F(LearnedFolderTest, ValuesLieUnderTheResolvedFolder) {
  write("u/n.userdb.txt");
  fs::create_directory_symlink(sync_, dir_ / "via-link");
  const LearnedFiles expected{{"Learned/u/n.userdb.txt", sync_ / "u/n.userdb.txt"}};
  EXPECT_EQ(scan(dir_ / "via-link", true), expected);
  EXPECT_EQ(scan(dir_ / "via-link/", true), expected);
  EXPECT_EQ(scan(dir_ / "sync/./u/..", true), expected);
}

TEST_F(LearnedFolderTest, FolderThatCannotBeListedIsAnError) {
  dir_.write("file", "x");
  try {
    scan(dir_ / "file", true);
    ADD_FAILURE() << "a file is not a folder to list";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "Cannot open file");
  }
}

// Exit codes of the unprivileged child.
enum Outcome { listed = 0, cannotOpen = 1, accessDenied = 2, otherError = 3 };

int outcomeOfScan(const fs::path& folder) {
  try {
    scan(folder, true);
    return listed;
  } catch (const AppError& error) {
    return error.message() == "Cannot open " + folder.filename().string() ? cannotOpen : otherError;
  } catch (const std::system_error& error) {
    return error.code() == std::errc::permission_denied ? accessDenied : otherError;
  }
}

TEST_F(LearnedFolderTest, UnreadableFoldersFailTheListing) {
  // The child runs as "nobody": the way down must be searchable by others.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(sync_, fs::perms::all);
  write("u/n.userdb.txt");
  fs::create_directory(sync_ / "locked");
  fs::permissions(sync_ / "locked", fs::perms::none);
  EXPECT_EQ(test::runUnprivileged([&] { return outcomeOfScan(sync_); }), accessDenied)
      << "a user folder that cannot be listed";

  fs::permissions(sync_ / "locked", fs::perms::all);
  EXPECT_EQ(test::runUnprivileged([&] { return outcomeOfScan(sync_); }), listed);

  fs::permissions(sync_, fs::perms::owner_all);
  EXPECT_EQ(test::runUnprivileged([&] { return outcomeOfScan(sync_); }), cannotOpen)
      << "the sync folder itself";
}

}  // namespace
}  // namespace vexo::library

#include "library/learned/LearnedFolder.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// ---- reading ----

TEST_F(LearnedFolderTest, ReadsEveryListedSnapshotWhole) {
  EXPECT_TRUE(readLearnedFiles(std::nullopt).empty());
  EXPECT_TRUE(readLearnedFiles(dir_ / "missing").empty());

  dir_.write("sync/u/a.userdb.txt", "#@/db_name\ta\n");
  dir_.write("sync/v/a.userdb.txt", "#@/db_name\ta\nmore\n");
  // Left to the snapshot reader, which refuses it by name.
  dir_.write("sync/v/empty.userdb.txt", "");
  dir_.write("sync/u/notes.txt", "not listed");
  EXPECT_EQ(readLearnedFiles(sync_),
            (FilesMap{{"Learned/u/a.userdb.txt", {"#@/db_name\ta\n", false}},
                      {"Learned/v/a.userdb.txt", {"#@/db_name\ta\nmore\n", false}},
                      {"Learned/v/empty.userdb.txt", {"", false}}}));
}

TEST_F(LearnedFolderTest, LocalFilesPastTheSyncLimitsAreRead) {
  // The syncs' 8 MiB is what their peers take, not what the user's own
  // files may hold: a long-used dictionary is still listed and edited.
  const std::string large = "#@/db_name\tn\n#" + std::string(9 << 20, 'x') + "\n";
  dir_.write("sync/u/large.userdb.txt", large);
  dir_.write("sync/v/large.userdb.txt", large);
  const FilesMap files = readLearnedFiles(sync_);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("Learned/u/large.userdb.txt").data, large);
}

TEST_F(LearnedFolderTest, EachFileIsBoundedByTheLocalLimit) {
  // Refused by its size before anything is read (the file is sparse: the
  // test holds none of it).
  dir_.write("sync/u/a.userdb.txt", "#@/db_name\ta\n");
  dir_.write("sync/v/huge.userdb.txt", "");
  fs::resize_file(sync_ / "v/huge.userdb.txt", static_cast<std::uintmax_t>(kLocalSnapshotLimit) + 1);
  try {
    readLearnedFiles(sync_);
    ADD_FAILURE() << "a file over the limit was read";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "Invalid snapshot size: huge.userdb.txt");
  }
}

TEST_F(LearnedFolderTest, BudgetSeesEachFileAndWhatWasReadBefore) {
  dir_.write("sync/u/a.userdb.txt", "12345");
  dir_.write("sync/u/b.userdb.txt", "123");
  std::vector<std::pair<std::uintmax_t, std::int64_t>> seen;
  const FilesMap files = readLearnedFiles(sync_, [&](const fs::path& file, std::uintmax_t size,
                                                     std::int64_t readSoFar) {
    EXPECT_EQ(file.parent_path(), sync_ / "u");
    seen.emplace_back(size, readSoFar);
    return std::int64_t{5};
  });
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uintmax_t, std::int64_t>>{{5, 0}, {3, 5}}));

  // A file yielding more than its budget is refused however its size looked.
  try {
    readLearnedFiles(sync_, [](const fs::path&, std::uintmax_t, std::int64_t) { return std::int64_t{4}; });
    ADD_FAILURE() << "a file over its budget was read";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "Invalid snapshot size: a.userdb.txt");
  }
}

TEST_F(LearnedFolderTest, LearnedFileURLAcceptsOnlyLearnedPathsInsideTheFolder) {
  EXPECT_EQ(learnedFileURL("Learned/u/n.userdb.txt", sync_), sync_ / "u/n.userdb.txt");
  dir_.write("elsewhere/n.userdb.txt", "x");
  fs::create_directory_symlink(dir_ / "elsewhere", sync_ / "linked");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"default.custom.yaml", "Invalid learned dictionary path."},
      {"Learned/u/../n.userdb.txt", "Invalid learned dictionary path."},
      {"Learned/n.userdb.txt", "Invalid learned dictionary path."},
      {"Learned/linked/n.userdb.txt", "Cannot use linked or unsafe path: linked/n.userdb.txt"},
  };
  for (const auto& c : cases) {
    try {
      learnedFileURL(c.path, sync_);
      ADD_FAILURE() << c.path;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), c.message) << c.path;
    }
  }
}

}  // namespace
}  // namespace vexo::library

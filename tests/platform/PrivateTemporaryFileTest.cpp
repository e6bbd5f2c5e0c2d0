#include "platform/PrivateTemporaryFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "kit/TempDir.h"

namespace vexo {
namespace {

using test::TempDir;

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(PrivateTemporaryFile, IsPrivateAndGoesWithTheObject) {
  TempDir temp;
  const auto folder = temp / "made/on/demand";
  std::filesystem::path path;
  {
    PrivateTemporaryFile file = PrivateTemporaryFile::create(folder);
    path = file.path();
    file.write("learned ");
    file.write("words");
    file.close();
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(temp / "made"), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(test::readAll(path), "learned words");
    PrivateTemporaryFile moved = std::move(file);
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(PrivateTemporaryFile::create(folder).path(), path);
}

TEST(PrivateTemporaryFile, AnOpenFolderOfOursIsClosedFirst) {
  TempDir temp;
  const auto folder = temp / "open";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  PrivateTemporaryFile file = PrivateTemporaryFile::create(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(PrivateTemporaryFile, ALinkOrAnotherUsersFolderIsRefused) {
  TempDir temp;
  std::filesystem::create_directory(temp / "real");
  std::filesystem::create_directory_symlink(temp / "real", temp / "link");
  try {
    PrivateTemporaryFile::create(temp / "link");
    ADD_FAILURE() << "a link was accepted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EACCES);
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp / "real"));

  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  std::filesystem::create_directory(temp / "theirs");
  ASSERT_EQ(::chown((temp / "theirs").c_str(), 65534, 65534), 0);
  try {
    PrivateTemporaryFile::create(temp / "theirs");
    ADD_FAILURE() << "another user's folder was accepted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EACCES);
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp / "theirs"));
}

}  // namespace
}  // namespace vexo

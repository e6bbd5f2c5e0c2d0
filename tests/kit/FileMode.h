// The permission bits of the file at a path, for tests of what we create
// private.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace vexo::test {

// The bits of `path` itself (a link is not followed); a failed lstat fails
// the test.
inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace vexo::test

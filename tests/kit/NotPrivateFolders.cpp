#include "kit/NotPrivateFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;

namespace vexo::test {
namespace {

constexpr uid_t kNobody = 65534;

void folderWithMode(const fs::path& path, mode_t mode) {
  fs::create_directory(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace

const std::vector<NotPrivateFolder>& notPrivateFolders() {
  static const std::vector<NotPrivateFolder> cases = {
      {"open to the group", [](const fs::path& p) { folderWithMode(p, 0750); }, false},
      {"open to everyone", [](const fs::path& p) { folderWithMode(p, 0777); }, false},
      {"writable by the group only", [](const fs::path& p) { folderWithMode(p, 0720); }, false},
      {"a symbolic link to a private folder of ours",
       [](const fs::path& p) {
         folderWithMode(p.string() + "-real", 0700);
         fs::create_directory_symlink(p.string() + "-real", p);
       },
       false},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
      {"another user's",
       [](const fs::path& p) {
         folderWithMode(p, 0700);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       true},
  };
  return cases;
}

}  // namespace vexo::test

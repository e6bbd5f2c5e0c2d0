#include "kit/FolderTree.h"

#include <sys/stat.h>

#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo::test {

std::map<std::string, TreeEntry> folderTree(const fs::path& root) {
  std::map<std::string, TreeEntry> found;
  if (!fs::exists(root)) return found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(item.path().c_str(), &st);
    std::string content = item.is_symlink()      ? "-> " + fs::read_symlink(item.path()).string()
                          : item.is_directory() ? "<dir>"
                                                : readAll(item.path());
    // A rewrite in place keeps the inode but not the time.
    const std::int64_t modified =
        S_ISREG(st.st_mode) ? std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec : 0;
    found[fs::relative(item.path(), root).string()] = TreeEntry{content, st.st_ino, modified};
  }
  return found;
}

}  // namespace vexo::test

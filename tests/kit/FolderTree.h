// A picture of everything under a folder, for tests that must see that an
// operation changed nothing, or replaced only what it should.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace vexo::test {

struct TreeEntry {
  std::string content;  // a file's bytes, "<dir>" for a folder, "-> target" for a link
  ino_t inode = 0;      // a file replaced by rename gets a new one
  std::int64_t modified = 0;  // a file's modification time in nanoseconds (0 for the rest)
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// Every entry under `root` (links not followed) by its path relative to
// `root`; empty when `root` does not exist.
std::map<std::string, TreeEntry> folderTree(const std::filesystem::path& root);

}  // namespace vexo::test

// What may stand where a folder private to this user belongs, none of it
// private: for tests of code that must refuse such a folder.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace vexo::test {

struct NotPrivateFolder {
  const char* name;
  // Puts it at the path, whose parent exists. May leave a sibling behind
  // (the target of a link).
  std::function<void(const std::filesystem::path&)> make;
  // Only root can give a folder to another user; skip it otherwise.
  bool needsRoot;
};

// A folder open to the group or to everyone, a symbolic link to a private
// folder of ours, a file, and (as root) another user's private folder.
const std::vector<NotPrivateFolder>& notPrivateFolders();

}  // namespace vexo::test

// The Rime installation the library operations work on, and the guarded
// writer of files into its folders.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LibraryFile.h"
#include "foundation/RimeLibrary.h"

namespace vexo {

class LibraryInstallation {
 public:
  RimeLibrary library;
  // Whether the input method can be asked to export snapshots and redeploy.
  bool squirrel = false;

  // A file's content, or nullopt when it does not exist.
  using Contents = std::optional<std::string>;
  // Target path (absolute) to new content; nullopt removes the file.
  using WriteBatch = std::map<std::filesystem::path, Contents>;
  // Selection files as the caller read them, by file name; only `data` is
  // consulted.
  using ExpectedFiles = std::map<std::string, LibraryFile>;

  // Reads every file whole (links followed). A missing file gives nullopt.
  // Throws the first other read error (std::system_error) unchanged.
  // Any thread; takes no lock.
  static std::vector<std::pair<std::filesystem::path, Contents>> readFiles(
      const std::set<std::filesystem::path>& files);

  // Writes the batch in path order as one guarded step: every target's
  // content is taken first and checked again just before its write; a
  // selection file ("rime-jit-selected-<name>.tsv") whose new content
  // extends the old is appended to, every other file replaced atomically or
  // removed. On failure, everything this call wrote and nobody changed
  // since is put back, then the first failure is thrown: AppError "File
  // changed during sync: <file name>", or std::system_error unchanged.
  // Paths are not checked here: callers build them with
  // RimeLibrary::safeURL. Any thread; takes no lock.
  static void writeFiles(const WriteBatch& batch, const ExpectedFiles& expected);
};

}  // namespace vexo

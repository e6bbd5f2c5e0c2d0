// Temporary files only this user can read: /tmp is shared, and what passes
// through these files (learned words, the resource library) is the user's
// own typing.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/UniqueFd.h"

namespace vexo {

// A new file, mode 0600, in a folder only this user may enter; removed when
// the object goes. Move-only; one thread at a time per object.
class PrivateTemporaryFile {
 public:
  // <$TMPDIR, or /tmp when it is not absolute>/vexo-companion-<uid>.
  static std::filesystem::path defaultFolder();

  // Makes `folder` when missing (mode 0700, missing parents too) and a new
  // empty file in it named by a random UUID. An existing folder must be a
  // real folder (not a symbolic link) owned by this user; a mode open to
  // others is closed to 0700 first. Throws std::system_error (EACCES for a
  // folder of someone else or a link).
  static PrivateTemporaryFile create(const std::filesystem::path& folder = defaultFolder());

  PrivateTemporaryFile(PrivateTemporaryFile&& other) noexcept;
  PrivateTemporaryFile& operator=(PrivateTemporaryFile&& other) noexcept;
  PrivateTemporaryFile(const PrivateTemporaryFile&) = delete;
  PrivateTemporaryFile& operator=(const PrivateTemporaryFile&) = delete;
  ~PrivateTemporaryFile();

  const std::filesystem::path& path() const { return path_; }

  // Appends `data`. Throws std::system_error (the file is still removed
  // when the object goes).
  void write(std::string_view data);
  // Closes the descriptor, so that others may read the finished file by its
  // path. Throws std::system_error when close(2) reports a lost write.
  void close();

 private:
  PrivateTemporaryFile(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace vexo

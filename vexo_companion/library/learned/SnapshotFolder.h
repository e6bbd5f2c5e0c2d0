// The learned-word snapshots of a sync folder ("<folder>/<name>.userdb.txt"
// one level down), read and replaced through directory descriptors.
//
// Every step opens the snapshot's folder relative to a descriptor of the
// sync folder and the file relative to the folder's descriptor, neither
// following a symbolic link, and checks what it opened: a link swapped in
// after a check can never redirect a read or a write. The sync folder
// itself may be reached through links; where it points is the user's
// choice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// Holds no state but the borrowed descriptor; calls on one object may run
// on any thread but take no lock, so concurrent writers (the input method
// exporting) may or may not be seen.
class SnapshotFolder {
 public:
  // Borrows `rootFd`, an O_DIRECTORY descriptor of the sync folder (the
  // sync-folder lock's own); it must stay open while this object is used.
  explicit SnapshotFolder(int rootFd) : root_(rootFd) {}

  // True when `path` is a snapshot path: a folder of 1 to 96 characters
  // from [A-Za-z0-9_-], "/", a file name of 1 to 96 characters from
  // [A-Za-z0-9_.-], then ".userdb.txt".
  static bool isSnapshotPath(std::string_view path);

  // The snapshot paths in the folder, sorted by bytes: "<folder>/<entry>"
  // for each entry of each folder one level down, taken by name alone when
  // the path is a snapshot path, whatever the entry is. Passed over: hidden
  // names, entries directly in the sync folder, folders that are symbolic
  // links and anything else that is not a folder. Throws std::system_error
  // when a folder cannot be listed.
  std::vector<std::string> list() const;

  // The bytes of the snapshot at `path` (a snapshot path), or nullopt when
  // nothing is there, also when its folder is missing or is no folder.
  // Throws AppError "Cannot sync through a symbolic link." for a link in
  // the place of the folder or the file; "Invalid snapshot size: <file
  // name>" for anything but a regular file, for an empty file and for one
  // that yields more than `limit` bytes as it is read (its size is never
  // trusted beforehand); std::system_error for other failures. Never waits
  // on a FIFO.
  std::optional<std::string> read(std::string_view path, std::int64_t limit) const;

  // Replaces the snapshot at `path` with `bytes` when it still is as it was
  // read: absent when `expectedDigest` is nullopt, else holding bytes whose
  // sha256Hex is `expectedDigest`. Creates the snapshot's folder when it is
  // missing. `beforeWrite` runs after the check, right before the write,
  // and may throw to stop it. The new file replaces the old one in one
  // rename after both were synced to disk. Throws AppError "Local snapshot
  // changed. Retry sync." when the file changed, the errors of read, and
  // std::system_error when creating, writing or renaming fails.
  void replace(std::string_view path, const std::optional<std::string>& expectedDigest,
               std::string_view bytes, std::int64_t limit,
               const std::function<void()>& beforeWrite) const;

  // read() for a file named by its full path "<sync folder>/<folder>/<name>":
  // the folder is opened without following a link in its own place; the
  // sync folder's path is resolved as usual.
  static std::optional<std::string> readPath(const std::filesystem::path& file,
                                             std::int64_t limit);

  // Throws AppError "Cannot sync through a symbolic link." when the folder
  // or the file of `path` (a snapshot path) under `root` is a symbolic
  // link; missing entries pass. A check for an early, clear failure: the
  // reads and writes above make it again as they open.
  static void checkNoLinks(const std::filesystem::path& root, std::string_view path);

 private:
  int root_;
};

}  // namespace vexo

// File helpers shared by every subsystem: bounded whole-file reads, atomic
// replacement and advisory locks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/UniqueFd.h"

namespace vexo::file {

// Reads the whole regular file at `path`, at most `limit` bytes.
// Returns nullopt when the file does not exist (ENOENT). Throws
// std::system_error for everything else: EISDIR for a folder, EFBIG when the
// file holds more than `limit` bytes (checked before anything is allocated
// and again while reading, so a growing file cannot slip past), and the
// errno of a failed open or read. Symbolic links are followed; anything
// but a regular file or folder (device, FIFO, socket) throws EINVAL without
// waiting on it. Thread-safe.
std::optional<std::string> readFile(const std::filesystem::path& path,
                                    std::size_t limit);

// Reads what remains of the open descriptor `fd` until end of file, at most
// `limit` bytes: EFBIG (std::system_error) once more arrive. `expectedSize`
// (the size fstat saw) only sizes the first buffer. `what` prefixes error
// texts. For callers that must check the type of what they opened before
// reading it; readFile does this for plain paths.
std::string readOpenFile(int fd, std::size_t expectedSize, std::size_t limit,
                         const std::string& what);

// Writes all of `data` to `fd`, through short writes and interruptions.
// Throws std::system_error with `what` as its text.
void writeAll(int fd, std::string_view data, const std::string& what);

// Creates `folder` and its missing parents like mkdir -p, each folder it
// makes with mode 0700 (existing ones are left as they are): for folders
// that hold the user's private data. Throws std::system_error.
void createPrivateFolders(const std::filesystem::path& folder);

// Makes `folder` as createPrivateFolders does, then opens it for the *At
// calls (O_DIRECTORY, close-on-exec) after checking that it is private to
// this user: a real folder, not a symbolic link (the link is not followed),
// owned by the effective user, with no permission bits for group or others.
// The check is made on the open descriptor, so what was checked is what
// later calls through it reach. Returns an empty UniqueFd when something
// that is not private stands at `folder`; throws std::system_error when the
// folder cannot be made, opened or inspected.
UniqueFd openPrivateFolder(const std::filesystem::path& folder);

// Replaces the file at `path` with `data` atomically: a temporary file in the
// same folder is written, fsync'ed and renamed over the target, then the
// folder is fsync'ed. `mode` sets the new file's permissions; without it an
// existing target keeps its mode and a new file gets 0644 (less the umask).
// The folder must exist. Throws std::system_error; on failure the target is
// unchanged and no temporary file is left behind (the one exception: when
// syncing the folder fails after the rename, the new file is in place but
// the error is still reported). Thread-safe.
// Details: the temporary file is "<name>.<random>.tmp"; a kept mode is the
// permission bits (0777) only, ownership is not copied; a symbolic link at
// `path` is itself replaced by a regular file (taking the mode of the file
// it pointed to), the file it pointed to is left alone.
void writeFileAtomically(const std::filesystem::path& path,
                         std::string_view data,
                         std::optional<mode_t> mode = std::nullopt);

// The same inside the folder open as `folderFd` (an O_DIRECTORY descriptor,
// borrowed): `name` is one path component. For callers that checked the
// folder through that descriptor and must not have a link swapped in before
// the write lands.
void writeFileAtomicallyAt(int folderFd, std::string_view name, std::string_view data,
                           std::optional<mode_t> mode = std::nullopt);

// An exclusive flock(2) held for the life of the object. Each guard opens its
// own descriptor, so two guards in one process exclude each other too.
class FileLock {
 public:
  // Takes the lock without waiting. Returns nullopt when another descriptor
  // holds it. Throws std::system_error when `path` cannot be opened.
  // `path` may be a folder (opened read-only) or a file (created when
  // missing with mode 0600; an existing file we may not write is opened
  // read-only, which is enough for flock).
  static std::optional<FileLock> tryLock(const std::filesystem::path& path);
  // Waits until the lock is free. Throws std::system_error.
  static FileLock lock(const std::filesystem::path& path);
  // Takes the lock on a descriptor the caller opened, without waiting, and
  // keeps the descriptor for the life of the guard. For locks whose target
  // must be opened in a particular way (a folder that must never be
  // created: O_RDONLY | O_DIRECTORY). Returns nullopt, closing `fd`, only
  // when another descriptor holds the lock (EWOULDBLOCK). Throws
  // std::system_error for every other flock failure.
  static std::optional<FileLock> tryLock(UniqueFd fd);
  // For a lock file its holder removes when done (removeLockedFile), so
  // that nothing is left behind: as tryLock(path), except that a lock
  // taken on a file its holder removed meanwhile does not count, and the
  // file now at `path` is tried instead. Every taker of such a lock must
  // come through here, or a late taker could hold the removed file while
  // another holds the new one. Throws std::system_error (ENOENT when the
  // folder itself was removed meanwhile).
  static std::optional<FileLock> tryLockRemovable(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  int fd() const { return fd_; }
  // Removes `path` when it is the file this guard locks, while the lock is
  // still held; the lock itself goes with the guard. Never throws.
  void removeLockedFile(const std::filesystem::path& path) const noexcept;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vexo::file

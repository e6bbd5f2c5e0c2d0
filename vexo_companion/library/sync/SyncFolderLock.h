// The sync-folder lock: the one guard that keeps the server sync, the
// learned-word writer and the cloud sync of learned words from working on
// the same sync folder at once, in this process or another.
#pragma once

#include <filesystem>

#include "support/File.h"

namespace vexo {

// An exclusive flock on a read-only descriptor of the sync folder itself,
// held until the object goes away. Every holder opens its own descriptor,
// so two holders in one process exclude each other too. Nothing is ever
// created at the folder's path: a missing folder or a file in its place
// fails to open.
class SyncFolderLock {
 public:
  // Takes the lock without waiting. Throws AppError "Cannot open the sync
  // folder." when the folder cannot be opened (missing, not a folder, no
  // permission), AppError "Dictionary sync is already running." when another
  // descriptor holds the lock, and std::system_error when flock fails
  // otherwise. Any thread.
  static SyncFolderLock take(const std::filesystem::path& folder);

  // Throws the AppError take() throws for a folder it cannot open: "Cannot
  // open the sync folder.", also for a caller that has no folder at all.
  [[noreturn]] static void throwCannotOpen();

  // The locked folder's descriptor: work inside the folder goes through it,
  // so the folder locked is the folder worked in.
  int fd() const { return lock_.fd(); }

 private:
  explicit SyncFolderLock(file::FileLock lock) : lock_(std::move(lock)) {}
  file::FileLock lock_;
};

}  // namespace vexo

#include "library/sync/SyncFolderLock.h"

#include <fcntl.h>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "support/UniqueFd.h"

namespace vexo {

SyncFolderLock SyncFolderLock::take(const std::filesystem::path& folder) {
  // O_DIRECTORY without O_CREAT: the input method wants a folder at this
  // path, and a lock must never leave a file there in its place.
  UniqueFd fd(openRetrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throwCannotOpen();
  std::optional<file::FileLock> lock = file::FileLock::tryLock(std::move(fd));
  if (!lock) {
    throw AppError(localizedString("dictionarySyncIsAlreadyRunning",
                                   "Dictionary sync is already running."));
  }
  return SyncFolderLock(std::move(*lock));
}

void SyncFolderLock::throwCannotOpen() {
  throw AppError(localizedString("cannotOpenTheSyncFolder", "Cannot open the sync folder."));
}

}  // namespace vexo

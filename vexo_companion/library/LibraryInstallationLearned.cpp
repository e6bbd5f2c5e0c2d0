// LibraryInstallation::applyLearned: the writer of edited learned-word
// snapshots into the sync folder.
#include <filesystem>

#include "library/learned/LearnedFolder.h"
#include "library/learned/LearnedSnapshotChanged.h"
#include "library/LibraryInstallation.h"
#include "library/LibraryPolicy.h"
#include "library/sync/SyncFolderLock.h"

namespace vexo {

void LibraryInstallation::applyLearned(const FilesMap& next, const FilesMap& expected) const {
  if (!library.learned) SyncFolderLock::throwCannotOpen();
  const std::filesystem::path& syncFolder = *library.learned;
  // Before the lock: a library we would refuse anyway need not stop a sync.
  library::validate(next);
  const SyncFolderLock lock = SyncFolderLock::take(syncFolder);

  // The caller computed `next` from `expected`; an export since then would
  // be overwritten by snapshots that lack its words.
  if (library::readLearnedFiles(syncFolder) != expected) throw LearnedSnapshotChanged();

  WriteBatch batch;
  for (const auto& [path, file] : next) {
    const auto before = expected.find(path);
    if (before != expected.end() && before->second == file) continue;
    batch.emplace(library::learnedFileURL(path, syncFolder), file.data);
  }
  // Learned snapshots are never selection files: no expected appends.
  writeFiles(batch, {});
}

}  // namespace vexo

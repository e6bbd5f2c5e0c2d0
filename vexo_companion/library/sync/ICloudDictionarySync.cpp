#include "library/sync/ICloudDictionarySync.h"

#include <map>
#include <optional>
#include <set>
#include <string>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "library/learned/LearnedDictionary.h"
#include "library/learned/LearnedFolder.h"
#include "library/learned/LearnedSnapshotChanged.h"
#include "library/LibraryInstallation.h"
#include "library/LibraryPolicy.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using Contents = LibraryInstallation::Contents;

[[noreturn]] void throwOverLimit() {
  throw AppError(localizedString(
      "learnedDictionaryOverLimit",
      "The learned dictionary exceeds the keyboard's iCloud limit. Select server sync to transfer it."));
}

const LibraryFile* find(const FilesMap& files, std::string_view path) {
  const auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

Contents bytesOf(const LibraryFile* file) {
  return file ? Contents(file->data) : std::nullopt;
}

}  // namespace

FilesMap ICloudDictionarySync::snapshot(const std::function<void()>& prepare) const {
  if (prepare) prepare();
  return readSnapshot();
}

FilesMap ICloudDictionarySync::readSnapshot() const {
  // The limit is shared: each file may yield what the ones before it left.
  FilesMap files = library::readLearnedFiles(
      root, [](const fs::path&, std::uintmax_t size, std::int64_t readSoFar) {
        const std::int64_t left = kSizeLimit - readSoFar;
        if (size > static_cast<std::uintmax_t>(left)) throwOverLimit();
        return left;
      });
  for (const auto& [path, file] : files) {
    LearnedDictionary::fromSnapshot(file.data, library::learnedDictionaryName(path));
  }
  return files;
}

void ICloudDictionarySync::validate(const FilesMap& files) {
  library::validate(files);
  for (const auto& [path, file] : files) {
    if (!library::isLearnedPath(path)) {
      throw AppError(localizedString("icloudContainsAnInvalidLearnedDictionary",
                                     "iCloud contains an invalid learned dictionary."));
    }
    // The name against the file name was library::validate's part.
    LearnedDictionary::fromSnapshot(file.data, std::nullopt);
  }
}

void ICloudDictionarySync::apply(const FilesMap& base, const FilesMap& next,
                                 const std::function<void()>& finish) const {
  writeChanges(base, next);
  if (finish) finish();
}

void ICloudDictionarySync::writeChanges(const FilesMap& base, const FilesMap& next) const {
  write(checkChanges(base, next));
}

ICloudDictionarySync::Changes ICloudDictionarySync::checkChanges(const FilesMap& base,
                                                                 const FilesMap& next) const {
  std::set<std::string, text::NfcLess> paths;
  for (const auto& entry : base) paths.insert(entry.first);
  for (const auto& entry : next) paths.insert(entry.first);

  Changes changes;
  for (const std::string& path : paths) {
    if (!pathChanged(path, base, next)) continue;
    const fs::path url = library::learnedFileURL(path, root);
    Contents now = LibraryInstallation::readFiles({url}).front().second;
    const Contents wanted = bytesOf(find(next, path));
    if (now == wanted) continue;
    // Anything but the snapshot this attempt began with is a newer export
    // of the input method: overwriting it would lose words.
    if (now != bytesOf(find(base, path))) throw LearnedSnapshotChanged();
    changes.batch.emplace(url, wanted);
    changes.read.emplace(url, std::move(now));
  }
  return changes;
}

void ICloudDictionarySync::write(const Changes& changes) {
  try {
    LibraryInstallation::writeFiles(changes.batch, {}, changes.read);
  } catch (const FileChangedSinceRead&) {
    // An export landed after the check: the next attempt starts from it.
    throw LearnedSnapshotChanged();
  }
}

bool ICloudDictionarySync::pathChanged(std::string_view path, const FilesMap& base,
                                       const FilesMap& next) {
  const LibraryFile* before = find(base, path);
  const LibraryFile* after = find(next, path);
  if (!before || !after) return before != after;
  return *before != *after;
}

}  // namespace vexo

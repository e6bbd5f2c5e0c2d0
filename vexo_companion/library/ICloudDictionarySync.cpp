#include "library/ICloudDictionarySync.h"

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "library/LearnedDictionary.h"
#include "library/LearnedFolder.h"
#include "library/LearnedSnapshotChanged.h"
#include "library/LibraryInstallation.h"
#include "library/LibraryPolicy.h"
#include "library/RimeLibrary.h"
#include "library/SnapshotFolder.h"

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
  FilesMap result;
  std::int64_t total = 0;
  for (const auto& [path, url] : library::scan(root, true)) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(url, error);
    if (error) throw fs::filesystem_error("size of learned dictionary", url, error);
    if (size > static_cast<std::uintmax_t>(kSizeLimit - total)) throwOverLimit();

    std::string bytes;
    // An empty file is left to the reader, whose name check refuses it.
    if (size > 0) {
      // Bounded by what is left of the limit, not by the size seen above:
      // the input method may be rewriting the file as it is read.
      std::optional<std::string> read = SnapshotFolder::readPath(url, kSizeLimit - total);
      if (!read) throw std::system_error(ENOENT, std::generic_category(), url.string());
      bytes = std::move(*read);
    }
    total += static_cast<std::int64_t>(bytes.size());
    LearnedDictionary::fromSnapshot(bytes, library::learnedDictionaryName(path));
    result.emplace(path, LibraryFile{std::move(bytes), false});
  }
  return result;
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
  std::set<std::string, text::NfcLess> paths;
  for (const auto& entry : base) paths.insert(entry.first);
  for (const auto& entry : next) paths.insert(entry.first);

  LibraryInstallation::WriteBatch batch;
  for (const std::string& path : paths) {
    if (!pathChanged(path, base, next)) continue;
    if (!library::isLearnedPath(path)) {
      throw AppError(
          localizedString("invalidLearnedDictionaryPath", "Invalid learned dictionary path."));
    }
    const fs::path url =
        RimeLibrary::safeURL(std::string_view(path).substr(library::kLearnedPrefix.size()), root);
    const Contents now = LibraryInstallation::readFiles({url}).front().second;
    const Contents wanted = bytesOf(find(next, path));
    if (now == wanted) continue;
    // Anything but the snapshot this attempt began with is a newer export
    // of the input method: overwriting it would lose words.
    if (now != bytesOf(find(base, path))) throw LearnedSnapshotChanged();
    batch.emplace(url, wanted);
  }
  LibraryInstallation::writeFiles(batch, {});
}

bool ICloudDictionarySync::pathChanged(std::string_view path, const FilesMap& base,
                                       const FilesMap& next) {
  const LibraryFile* before = find(base, path);
  const LibraryFile* after = find(next, path);
  if (!before || !after) return before != after;
  return *before != *after;
}

}  // namespace vexo

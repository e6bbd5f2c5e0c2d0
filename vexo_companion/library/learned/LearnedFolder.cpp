#include "library/learned/LearnedFolder.h"

#include <cerrno>
#include <system_error>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "library/LibraryPolicy.h"
#include "library/RimeLibrary.h"
#include "library/learned/SnapshotFolder.h"

namespace vexo::library {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwFileError(const std::error_code& code, const fs::path& path) {
  throw std::system_error(code, path.string());
}

// What the listing does with one entry, decided without following links.
enum class Kind { skip, folder, file };

Kind kindOf(const fs::directory_entry& entry) {
  if (entry.path().filename().string().starts_with('.')) return Kind::skip;
  std::error_code error;
  const fs::file_status status = entry.symlink_status(error);
  if (error) throwFileError(error, entry.path());
  if (fs::is_directory(status)) return Kind::folder;
  if (fs::is_regular_file(status)) return Kind::file;
  return Kind::skip;  // links (also to folders), sockets, devices, ...
}

// Lists the snapshots of one user folder; the listing stops at its first
// error, which is thrown.
void scanUserFolder(const fs::path& folder, const std::string& userFolder, LearnedFiles& found) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) throwFileError(error, folder);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (kindOf(*it) != Kind::file) continue;  // folders this deep are not entered
    std::string path = std::string(kLearnedPrefix) + userFolder + "/" + it->path().filename().string();
    if (isLearnedPath(path)) found.emplace(std::move(path), it->path());
  }
  if (error) throwFileError(error, folder);
}

fs::path resolvedRoot(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  if (error) absolute = folder;
  absolute = absolute.lexically_normal();
  fs::path resolved = fs::canonical(absolute, error);
  // The folder may go away meanwhile; the listing below reports that.
  return error ? absolute : resolved;
}

std::string lastComponent(const fs::path& root) {
  const fs::path named = root.has_filename() ? root : root.parent_path();
  return named.has_filename() ? named.filename().string() : root.string();
}

}  // namespace

LearnedFiles scan(const std::optional<fs::path>& syncFolder, bool /*learned*/) {
  LearnedFiles found;
  if (!syncFolder) return found;
  std::error_code error;
  if (!fs::exists(*syncFolder, error)) return found;

  const fs::path root = resolvedRoot(*syncFolder);
  fs::directory_iterator it(root, error);
  if (error) throw AppError(localizedCannotOpenResourceMessage(lastComponent(root)));
  // A snapshot needs a user folder, so files directly inside are never
  // listed; only the folders are of interest here.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (kindOf(*it) == Kind::folder) scanUserFolder(it->path(), it->path().filename().string(), found);
  }
  if (error) throwFileError(error, root);
  return found;
}

FilesMap readLearnedFiles(const std::optional<fs::path>& syncFolder,
                          const LearnedReadBudget& budget) {
  FilesMap files;
  std::int64_t readSoFar = 0;
  for (const auto& [path, file] : scan(syncFolder, true)) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) throw fs::filesystem_error("size of learned dictionary", file, error);
    const std::int64_t bound = budget(file, size, readSoFar);
    std::string bytes;
    if (size > 0) {
      // Bounded by the budget, not by the size seen above: the input method
      // may be rewriting the file as it is read.
      std::optional<std::string> read = SnapshotFolder::readPath(file, bound);
      if (!read) throw std::system_error(ENOENT, std::generic_category(), file.string());
      bytes = std::move(*read);
    }
    readSoFar += static_cast<std::int64_t>(bytes.size());
    files.emplace(path, LibraryFile{std::move(bytes), false});
  }
  return files;
}

FilesMap readLearnedFiles(const std::optional<fs::path>& syncFolder) {
  return readLearnedFiles(syncFolder, [](const fs::path& file, std::uintmax_t size, std::int64_t) {
    if (size > static_cast<std::uintmax_t>(kLocalSnapshotLimit)) {
      throw AppError(localizedInvalidSnapshotSizeMessage(file.filename().string()));
    }
    return kLocalSnapshotLimit;
  });
}

fs::path learnedFileURL(std::string_view path, const fs::path& syncFolder) {
  if (!isLearnedPath(path)) {
    throw AppError(localizedString("invalidLearnedDictionaryPath", "Invalid learned dictionary path."));
  }
  return RimeLibrary::safeURL(path.substr(kLearnedPrefix.size()), syncFolder);
}

}  // namespace vexo::library

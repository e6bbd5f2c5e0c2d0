#include "library/SelectionFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

#include "foundation/AppError.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "library/RimeLibrary.h"
#include "library/SelectionFileName.h"
#include "library/LibraryPolicy.h"
#include "library/SelectionFilesTesting.h"
#include "support/Text.h"
#include "support/File.h"
#include "support/UniqueFd.h"

namespace fs = std::filesystem;

namespace vexo::library {
namespace {

bool isKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isValueByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte != 0x7F;
}

// "key TAB value": the first TAB splits, so a second one lands in the value
// and fails there.
bool isWellFormedLine(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  const std::string_view key = line.substr(0, tab);
  const std::string_view value = line.substr(tab + 1);
  return !key.empty() && std::all_of(key.begin(), key.end(), isKeyByte) && !value.empty() &&
         std::all_of(value.begin(), value.end(), isValueByte);
}

AppError invalidResource(std::string_view name) {
  return AppError(localizedInvalidResourceMessage(name));
}

[[noreturn]] void throwErrno(int error, const fs::path& path, const char* what) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
}

// Reads the selection file at `path` (a name safeURL accepted) through one
// descriptor: the type and size are checked on what was opened, not on
// whatever the name points to a moment later, and the read stops one byte
// past the limit.
std::string readSelectionFile(const fs::path& path, std::string_view name,
                              const detail::SelectionLoadHooks& hooks) {
  if (hooks.beforeOpen) hooks.beforeOpen(path);
  // O_NOFOLLOW: a link put there after safeURL looked fails with ELOOP.
  // O_NONBLOCK: a FIFO put there must not hang the open.
  UniqueFd fd(openRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) throw AppError(localizedLinkedPathMessage(name));
    throwErrno(errno, path, "open");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno(errno, path, "stat");
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kSelectionFileLimit) {
    throw invalidResource(name);
  }
  if (hooks.beforeRead) hooks.beforeRead(path);

  try {
    return file::readOpenFile(fd.get(), static_cast<std::size_t>(st.st_size),
                              kSelectionFileLimit, "read " + path.string());
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::file_too_large) throw invalidResource(name);
    throw;
  }
}

FilesMap loadSelectionFilesWith(const fs::path& folder, const detail::SelectionLoadHooks& hooks) {
  FilesMap files;
  if (!fs::exists(folder)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!isSelectionFile(name)) continue;
    const fs::path path = RimeLibrary::safeURL(name, folder);
    files.emplace(name, LibraryFile{readSelectionFile(path, name, hooks), false});
  }
  return files;
}

}  // namespace

bool isSelectionFile(std::string_view name) { return isSelectionFileName(name); }

std::optional<SelectionSet> parseSelectionSet(const LibraryFile* file) {
  if (file == nullptr || file->bundled) return std::nullopt;
  std::string_view data = file->data;
  SelectionSet lines;
  if (data.empty()) return lines;
  if (data.back() != '\n' || !text::isValidUtf8(data)) return std::nullopt;
  data.remove_suffix(1);
  // Empty pieces are kept, so "\n" alone or "\n\n" inside fails as an
  // empty line.
  for (;;) {
    const std::size_t end = data.find('\n');
    const std::string_view line = data.substr(0, end);
    if (!isWellFormedLine(line)) return std::nullopt;
    lines.emplace(line);
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return lines;
}

std::string serializeSelectionSet(const SelectionSet& set, std::string_view start) {
  std::size_t size = start.size();
  for (const std::string& line : set) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  out.append(start);
  for (const std::string& line : set) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

std::string selectionFingerprint(const SelectionSet& set) {
  return "selected:" + sha256Hex(serializeSelectionSet(set));
}

std::map<std::string, std::string, text::NfcLess> fingerprints(const FilesMap& files) {
  std::map<std::string, std::string, text::NfcLess> out;
  for (const auto& [path, file] : files) {
    std::optional<SelectionSet> set;
    if (isSelectionFile(path)) set = parseSelectionSet(&file);
    out.emplace_hint(out.end(), path,
                     set ? selectionFingerprint(*set) : fingerprint(file.data, file.bundled));
  }
  return out;
}

FilesMap mergeSelectionSets(const FilesMap& current, const FilesMap& next) {
  FilesMap result = next;
  for (auto& [path, nextFile] : result) {
    const auto local = current.find(path);
    if (local == current.end() || local->second == nextFile || !isSelectionFile(path)) continue;
    const std::optional<SelectionSet> localSet = parseSelectionSet(&local->second);
    const std::optional<SelectionSet> nextSet = parseSelectionSet(&nextFile);
    if (!localSet || !nextSet) continue;
    // A lost line means the file is rewritten whole; only pure additions
    // keep the bytes on disk as they are.
    if (!std::includes(nextSet->begin(), nextSet->end(), localSet->begin(), localSet->end())) {
      continue;
    }
    SelectionSet added;
    std::set_difference(nextSet->begin(), nextSet->end(), localSet->begin(), localSet->end(),
                        std::inserter(added, added.end()));
    nextFile = LibraryFile{serializeSelectionSet(added, local->second.data), false};
  }
  return result;
}

void validateSelectionFiles(const FilesMap& files) {
  for (const auto& [path, file] : files) {
    if (!isSelectionFile(path) || !parseSelectionSet(&file)) throw invalidResource(path);
  }
}

FilesMap loadSelectionFiles(const fs::path& folder) {
  return loadSelectionFilesWith(folder, {});
}

FilesMap detail::loadSelectionFilesForTesting(const fs::path& folder,
                                              const SelectionLoadHooks& hooks) {
  return loadSelectionFilesWith(folder, hooks);
}

LibraryInstallation::WriteBatch applySelectionFiles(const fs::path& folder,
                                                    const FilesMap& expected,
                                                    const FilesMap& next) {
  validateSelectionFiles(next);
  // The engine may have written since `expected` was taken; planning
  // against stale bytes would lose its lines.
  if (loadSelectionFiles(folder) != expected) {
    throw AppError(localizedString("theLibraryChangedWhileSyncingTryAgain",
                                   "The library changed while syncing. Try again."));
  }
  LibraryInstallation::WriteBatch plan;
  for (const auto& [path, file] : expected) {
    const auto target = next.find(path);
    if (target != next.end() && target->second == file) continue;
    plan[RimeLibrary::safeURL(path, folder)] =
        target != next.end() ? LibraryInstallation::Contents(target->second.data) : std::nullopt;
  }
  for (const auto& [path, file] : next) {
    if (expected.contains(path)) continue;
    plan[RimeLibrary::safeURL(path, folder)] = file.data;
  }
  return plan;
}

}  // namespace vexo::library

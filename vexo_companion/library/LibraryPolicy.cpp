#include "library/LibraryPolicy.h"

#include <algorithm>
#include <array>
#include <set>

#include "foundation/AppError.h"
#include "foundation/Digest.h"
#include "foundation/LocalizedMessages.h"
#include "support/Text.h"

namespace vexo::library {
namespace {

constexpr std::size_t kMaxLearnedNameLength = 96;
constexpr std::string_view kNameLinePrefix = "#@/db_name\t";

// Rime's own working folders and the sync folder: never library content.
constexpr std::array<std::string_view, 6> kReservedComponents = {
    "build", "sync", "trash", "logs", "licenses", "learned"};

// Per-machine settings of an installation or a front end, and files the
// front end owns.
constexpr std::array<std::string_view, 8> kExcludedNames = {
    "installation.yaml", "user.yaml",          "squirrel.yaml", "squirrel.custom.yaml",
    "weasel.yaml",       "weasel.custom.yaml", "gestures.tsv",  "english.txt"};

constexpr std::array<std::string_view, 14> kAllowedExtensions = {
    "yaml", "yml", "lua", "txt",      "tsv",     "json",  "ocd",
    "ocd2", "gram", "db", "bin", "stabledb", "reverse", "prism"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool isNameCharacter(char c, bool allowDot) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || (allowDot && c == '.');
}

bool isLearnedName(std::string_view name, bool allowDot) {
  if (name.empty() || name.size() > kMaxLearnedNameLength) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return isNameCharacter(c, allowDot); });
}

// The stem of a learned path, as a view into `path`; empty when `path` is
// not one. A stem is never empty, so empty means "no match".
std::string_view learnedStem(std::string_view path) {
  if (!path.starts_with(kLearnedPrefix)) return {};
  path.remove_prefix(kLearnedPrefix.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  if (!isLearnedName(path.substr(0, slash), false)) return {};
  std::string_view file = path.substr(slash + 1);
  if (!file.ends_with(kSnapshotSuffix)) return {};
  file.remove_suffix(kSnapshotSuffix.size());
  // The stem's characters exclude "/", so this also pins the depth.
  return isLearnedName(file, true) ? file : std::string_view{};
}

// Length of the line terminator at byte `at` of `text`, 0 when there is
// none. `text` is valid UTF-8, so the multi-byte terminators can only
// start at a lead byte. Runs once per byte of snapshots that may be large:
// most bytes are settled by the first switch.
std::size_t terminatorAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t offset) -> unsigned char {
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0;
  };
  switch (byte(0)) {
    case '\n':
    case '\v':
    case '\f':
      return 1;
    case '\r':
      return byte(1) == '\n' ? 2 : 1;
    case 0xC2:  // NEL
      return byte(1) == 0x85 ? 2 : 0;
    case 0xE2:  // LS, PS
      return byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9) ? 3 : 0;
    default:
      return 0;
  }
}

void checkLearnedSnapshot(std::string_view path, std::string_view stem, const LibraryFile& file) {
  if (file.bundled || !text::isValidUtf8(file.data) || !hasSingleNameLine(file.data, stem)) {
    throw AppError(localizedInvalidLearnedDictionaryMessage(path));
  }
}

}  // namespace

bool hasSingleNameLine(std::string_view text, std::string_view dictionary) {
  int nameLines = 0;
  bool matches = false;
  auto consider = [&](std::string_view line) {
    if (!line.starts_with(kNameLinePrefix)) return;
    ++nameLines;
    line.remove_prefix(kNameLinePrefix.size());
    matches = line == dictionary;
  };
  std::size_t lineStart = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t terminator = terminatorAt(text, i);
    if (terminator == 0) {
      ++i;
      continue;
    }
    consider(text.substr(lineStart, i - lineStart));
    i += terminator;
    lineStart = i;
  }
  consider(text.substr(lineStart));
  return nameLines == 1 && matches;
}

bool isLearnedPath(std::string_view path) { return !learnedStem(path).empty(); }

std::optional<std::string> learnedDictionaryName(std::string_view path) {
  const std::string_view stem = learnedStem(path);
  if (stem.empty()) return std::nullopt;
  return std::string(stem);
}

bool isAllowedResourcePath(std::string_view path) {
  // Lowercasing would repair ill-formed bytes and let a path through that
  // names a different file than it appears to.
  if (!text::isValidUtf8(path)) return false;
  std::string last;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component.front() == '.' ||
        component.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
      return false;
    }
    std::string lower = text::lowercase(component);
    if (contains(kReservedComponents, lower) || lower.ends_with(".userdb")) return false;
    if (slash == std::string_view::npos) {
      last = std::move(lower);
      break;
    }
    start = slash + 1;
  }
  if (contains(kExcludedNames, last) || last.ends_with(kSnapshotSuffix)) return false;
  const std::size_t dot = last.rfind('.');
  const std::string_view extension =
      dot == std::string::npos ? std::string_view{} : std::string_view(last).substr(dot + 1);
  return contains(kAllowedExtensions, extension);
}

void validate(const FilesMap& files) {
  std::set<std::string> canonicalKeys;
  for (const auto& [path, file] : files) {
    const std::string_view stem = learnedStem(path);
    if (stem.empty() && !isAllowedResourcePath(path)) {
      throw AppError(localizedInvalidResourceMessage(path));
    }
    if (!canonicalKeys.insert(text::lowercase(text::nfc(path))).second) {
      throw AppError(localizedInvalidResourceMessage(path));
    }
    if (!stem.empty()) checkLearnedSnapshot(path, stem, file);
  }
}

std::string fingerprint(std::string_view data, bool bundled) {
  return (bundled ? "stock:" : "user:") + sha256Hex(data);
}

}  // namespace vexo::library

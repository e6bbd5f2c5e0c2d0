#include "library/merge/LineMerge.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "library/LibraryPolicy.h"
#include "library/SelectionFiles.h"
#include "support/Text.h"

namespace vexo::library {
namespace {

using Lines = std::vector<std::string_view>;

constexpr std::array<std::string_view, 6> kMergeableExtensions = {"yaml", "yml", "lua",
                                                                   "json", "txt", "tsv"};

bool hasMergeableExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return std::find(kMergeableExtensions.begin(), kMergeableExtensions.end(), extension) !=
         kMergeableExtensions.end();
}

bool isMergeableText(std::string_view data) {
  return data.size() <= kLineMergeLimit && data.find('\0') == std::string_view::npos &&
         text::isValidUtf8(data);
}

// n LF bytes give n + 1 lines; views into `data`.
Lines splitLines(std::string_view data) {
  Lines lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) break;
    lines.push_back(data.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(data.substr(start));
  return lines;
}

// One side's edit: base lines [start, end) replaced by side lines
// [from, to).
struct Hunk {
  std::size_t start = 0;
  std::size_t end = 0;
  const Lines* side = nullptr;
  std::size_t from = 0;
  std::size_t to = 0;
};

Hunk hunkAgainst(const Lines& base, const Lines& side) {
  const std::size_t limit = std::min(base.size(), side.size());
  std::size_t prefix = 0;
  while (prefix < limit && base[prefix] == side[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < limit - prefix &&
         base[base.size() - 1 - suffix] == side[side.size() - 1 - suffix]) {
    ++suffix;
  }
  return {prefix, base.size() - suffix, &side, prefix, side.size() - suffix};
}

void appendLines(std::vector<std::string_view>& out, const Lines& lines, std::size_t from,
                 std::size_t to) {
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(from),
             lines.begin() + static_cast<std::ptrdiff_t>(to));
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace

std::optional<LibraryFile> mergeText(const LibraryFile& base, const LibraryFile& local,
                                     const LibraryFile& shared, std::string_view path) {
  if (!hasMergeableExtension(path) || isSelectionFile(path) || isLearnedPath(path)) {
    return std::nullopt;
  }
  for (const LibraryFile* version : {&base, &local, &shared}) {
    if (!isMergeableText(version->data)) return std::nullopt;
  }
  // A side that changed nothing leaves the other side's text, and two equal
  // edits are one. The hunk test alone would call these conflicts whenever
  // the real edit reaches the last line, as an empty hunk sits at the end.
  if (local.data == base.data || local.data == shared.data) return LibraryFile{shared.data, false};
  if (shared.data == base.data) return LibraryFile{local.data, false};

  const Lines baseLines = splitLines(base.data);
  const Lines localLines = splitLines(local.data);
  const Lines sharedLines = splitLines(shared.data);
  Hunk first = hunkAgainst(baseLines, localLines);
  Hunk second = hunkAgainst(baseLines, sharedLines);
  if (second.start < first.start) std::swap(first, second);
  // Touching edits combine only when each replaces at least one base line:
  // an insertion at the other edit's edge has no defined place.
  const bool apart = first.end < second.start;
  const bool touching =
      first.end == second.start && first.start < first.end && second.start < second.end;
  if (!apart && !touching) return std::nullopt;

  std::vector<std::string_view> merged;
  merged.reserve(baseLines.size() + (first.to - first.from) + (second.to - second.from));
  appendLines(merged, baseLines, 0, first.start);
  appendLines(merged, *first.side, first.from, first.to);
  appendLines(merged, baseLines, first.end, second.start);
  appendLines(merged, *second.side, second.from, second.to);
  appendLines(merged, baseLines, second.end, baseLines.size());
  return LibraryFile{joinLines(merged), false};
}

}  // namespace vexo::library

// Line-by-line three-way merge of small text files, for resource files
// that both devices edited in different places.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "library/LibraryFile.h"

namespace vexo::library {

// Largest version (base, local or shared) the line merge takes, in bytes.
inline constexpr std::size_t kLineMergeLimit = 512u << 10;

// Merges the edits that `local` and `shared` made to `base` (only the bytes
// are used). Returns the merged file (bundled false), or nullopt when the
// path's extension is not one of yaml, yml, lua, json, txt, tsv (exact
// case), when the path is a selection file or a learned snapshot, when a
// version is over kLineMergeLimit, not UTF-8 or holds a NUL, or when the
// edits overlap or touch in a way whose order is ambiguous (an insertion at
// the edge of the other side's change). Each side's edit is one block of
// lines between its common prefix and suffix with the base; lines end at LF
// bytes only, so CR stays part of its line. Never throws except bad_alloc;
// any thread.
std::optional<LibraryFile> mergeText(const LibraryFile& base, const LibraryFile& local,
                                     const LibraryFile& shared, std::string_view path);

}  // namespace vexo::library

// Listing of the learned-word snapshots in a sync folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "library/LibraryFile.h"
#include "support/Text.h"

namespace vexo::library {

// Learned path ("Learned/<user folder>/<name>.userdb.txt") to the file on
// disk.
using LearnedFiles = std::map<std::string, std::filesystem::path, text::NfcLess>;

// Lists the snapshots of the sync folder `syncFolder`: regular files one
// level down ("<user folder>/<file>") whose "Learned/"-prefixed path passes
// isLearnedPath. Hidden names (leading ".") and symbolic links are neither
// listed nor entered; deeper folders are not entered. Values are paths
// under the folder with its own links resolved. `learned` selects the
// learned listing, the only one there is: callers pass true, and the value
// changes nothing.
//
// Returns an empty map when `syncFolder` is nullopt or nothing exists at it.
// Throws AppError ("Cannot open <folder name>") when the folder cannot be
// opened for listing, and std::system_error, unchanged, when a user folder
// cannot be listed or an entry's type cannot be read.
//
// Any thread; takes no lock, so a concurrent writer may or may not be seen.
LearnedFiles scan(const std::optional<std::filesystem::path>& syncFolder, bool learned);

// The learned file map of `syncFolder`: every snapshot scan() lists, read
// whole into a LibraryFile (bundled false) under its learned path. Throws
// scan()'s errors and the read errors (a file that vanished after the
// listing is ENOENT).
FilesMap readLearnedFiles(const std::optional<std::filesystem::path>& syncFolder);

}  // namespace vexo::library

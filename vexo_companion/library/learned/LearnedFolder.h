// Listing and reading of the learned-word snapshots in a sync folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "library/LibraryFile.h"
#include "support/Text.h"

namespace vexo::library {

// The largest learned-word snapshot read from the sync folder for the
// user's own work here (listing, deleting a word, the export wait). The
// 8 MiB limits of the two syncs are what their peers accept, not what a
// local file may hold; this bound only keeps a runaway file from
// exhausting memory, since every snapshot is read whole.
inline constexpr std::int64_t kLocalSnapshotLimit = std::int64_t{256} << 20;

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

// How many bytes the next snapshot may yield when read: called before each
// read with the file, its size as listed and the bytes the files before it
// yielded. May throw to stop the reading (a caller's own size rule).
using LearnedReadBudget = std::function<std::int64_t(
    const std::filesystem::path& file, std::uintmax_t listedSize, std::int64_t readSoFar)>;

// The learned file map of `syncFolder`: every snapshot scan() lists, read
// whole into a LibraryFile (bundled false) under its learned path, each
// read bounded by `budget` before anything is allocated. A file is read
// without following a link in its own or its folder's place; one listed
// empty reads as empty bytes (the snapshot reader refuses those itself).
// Throws scan()'s errors, what `budget` throws, AppError "Invalid snapshot
// size: <file name>" for a file that yields more than its budget as it is
// read (it may grow meanwhile) or that is no longer a regular file,
// "Cannot sync through a symbolic link." for a link put in its place, and
// std::system_error for other read errors (a file that vanished after the
// listing is ENOENT). Any thread; takes no lock.
FilesMap readLearnedFiles(const std::optional<std::filesystem::path>& syncFolder,
                          const LearnedReadBudget& budget);

// The same with each file bounded by kLocalSnapshotLimit: a larger one
// fails with "Invalid snapshot size: <file name>" before it is read.
FilesMap readLearnedFiles(const std::optional<std::filesystem::path>& syncFolder);

// The file of the learned path `path` in the sync folder `syncFolder`,
// through RimeLibrary::safeURL. Throws AppError "Invalid learned dictionary
// path." when `path` is no learned path, and safeURL's AppError for a link
// or an escape on the way. Any thread.
std::filesystem::path learnedFileURL(std::string_view path, const std::filesystem::path& syncFolder);

}  // namespace vexo::library

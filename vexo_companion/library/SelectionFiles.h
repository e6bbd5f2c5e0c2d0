// The engine's candidate-selection files ("rime-jit-selected-<name>.tsv" in
// the data folder), which make up the resource library synced between
// devices. A selection file is compared, fingerprinted and merged as a set
// of lines, so order and repeats are no change; one that only gains lines
// is written as its current bytes plus the lines it lacks, so the file
// writer appends them instead of rewriting what the engine wrote.
//
// Everything here keeps no state and may run on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "library/LibraryFile.h"
#include "library/LibraryInstallation.h"

namespace vexo::library {

// A file's lines as byte strings without their LF. std::string compares
// through char_traits<char>, which orders bytes as unsigned char, so the
// set's order is the serialised order (a key that is a proper prefix of
// another sorts first: TAB is below every key byte).
using SelectionSet = std::set<std::string>;

// Largest selection file read from the data folder (exactly this is fine).
inline constexpr std::size_t kSelectionFileLimit = std::size_t{64} << 20;

// The name rule of isSelectionFileName: a bare name, never a path.
bool isSelectionFile(std::string_view name);

// The file's line set; nullopt when `file` is null (absent), bundled, or
// not well formed. Well formed: empty, or valid UTF-8 lines each ended by
// LF, each "key TAB value" with a non-empty key of [a-z0-9_] and a
// non-empty value holding no byte below 0x20 and no 0x7F (so no second
// TAB, no CR); no empty line.
std::optional<SelectionSet> parseSelectionSet(const LibraryFile* file);

// `start` followed by the set's lines in byte order, each with its LF.
std::string serializeSelectionSet(const SelectionSet& set, std::string_view start = {});

// "selected:" + sha256Hex of the serialised set: depends on the set only.
std::string selectionFingerprint(const SelectionSet& set);

// Every file's fingerprint: "stock:"/"user:" + digest (library::fingerprint),
// except that a selection file that parses gets its set's fingerprint.
std::map<std::string, std::string, text::NfcLess> fingerprints(const FilesMap& files);

// `next` (the library about to be stored and applied), with every selection
// file whose lines include all of `current`'s (this device's) file at the
// same path rewritten as current's bytes unchanged followed by the lines it
// lacks, not bundled. Every other entry of `next` stays as it is; paths
// only in `current` are not added.
FilesMap mergeSelectionSets(const FilesMap& current, const FilesMap& next);

// Throws AppError "Invalid or duplicate Rime resource: <path>" at the first
// entry whose path is not a selection-file name or whose file does not
// parse (a bundled one included).
void validateSelectionFiles(const FilesMap& files);

// The selection files directly inside `folder` (other names are skipped),
// keyed by name, read whole, bundled false; the content is not examined.
// Empty when nothing exists at `folder`.
//
// Each file is opened without following a link and without blocking, and
// its type and size are checked on the opened descriptor; at most one byte
// past the limit is read, so a file swapped or growing after the check
// cannot slip past it. Throws:
// - AppError "Invalid or duplicate Rime resource: <name>" for an entry that
//   is not a regular file (a folder, a FIFO), or holds more than
//   kSelectionFileLimit bytes when opened or by the end of the read;
// - RimeLibrary::safeURL's AppError for a linked or unsafe entry (a link
//   put there after the check fails with the linked-path message);
// - std::system_error (std::filesystem::filesystem_error included) for a
//   listing, open or read failure, unchanged.
FilesMap loadSelectionFiles(const std::filesystem::path& folder);

// The write plan that takes `folder` from `expected` to `next`: every path
// of either map whose files differ, resolved with RimeLibrary::safeURL,
// mapped to next's bytes, or nullopt (remove) when `next` lacks it. Checks
// first that `next` passes validateSelectionFiles and that the folder still
// holds exactly `expected` (same names, bytes and flags; AppError "The
// library changed while syncing. Try again." otherwise). Writes nothing:
// the caller hands the plan and `expected` to LibraryInstallation::
// writeFiles, which checks the bytes again and appends where it can.
// Throws what validateSelectionFiles, loadSelectionFiles and safeURL throw.
LibraryInstallation::WriteBatch applySelectionFiles(const std::filesystem::path& folder,
                                                    const FilesMap& expected,
                                                    const FilesMap& next);

}  // namespace vexo::library

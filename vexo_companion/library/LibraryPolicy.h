// Which paths may enter a library, what makes a library valid, and the
// fingerprint of one file.
//
// A library holds two families of path: learned-word snapshots under the
// fixed top folder "Learned/" (standing for the sync folder), and Rime
// resource paths relative to the data folder. Everything here is a pure
// function of its arguments: any thread, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "library/LibraryFile.h"

namespace vexo::library {

// The folder prefix that stands for the sync folder in library paths.
inline constexpr std::string_view kLearnedPrefix = "Learned/";

// How every learned-word snapshot's file name ends.
inline constexpr std::string_view kSnapshotSuffix = ".userdb.txt";

// True when `path` (whole, case-sensitive) is "Learned/" + a user folder of
// 1-96 characters from [A-Za-z0-9_-] + "/" + a stem of 1-96 characters from
// [A-Za-z0-9_.-] + ".userdb.txt". The one test of a learned path everywhere.
bool isLearnedPath(std::string_view path);

// The dictionary name of a learned path (its stem: the last component
// without the final ".userdb.txt"); nullopt when `path` is not a learned
// path.
std::optional<std::string> learnedDictionaryName(std::string_view path);

// True when exactly one line of the snapshot text `text` (lines end at LF,
// VT, FF, CR, CR LF, U+0085, U+2028 and U+2029) begins with "#@/db_name"
// TAB, and the rest of that line is exactly `dictionary`. `text` must be
// valid UTF-8; the rest of the snapshot is not looked at.
bool hasSingleNameLine(std::string_view text, std::string_view dictionary);

// True when `path` may appear in a library as a Rime resource file: valid
// UTF-8; every "/"-separated component non-empty, not starting with ".",
// free of "\" and NUL; no component (lowercased) reserved ("build", "sync",
// "trash", "logs", "licenses", "learned") or ending in ".userdb"; the last
// one not a front-end or installation file (user.yaml, squirrel.yaml, ...)
// nor a snapshot (".userdb.txt"), and with an extension Rime data uses
// (yaml, yml, lua, txt, tsv, json, ocd, ocd2, gram, db, bin, stabledb,
// reverse, prism). Learned snapshots are refused here; see isLearnedPath.
bool isAllowedResourcePath(std::string_view path);

// Checks every entry of `files` in map order and throws AppError at the
// first one that breaks a rule:
// - "invalid or duplicate resource" when the path is neither an allowed
//   resource path nor a learned path, or when its NFC-then-lowercased form
//   equals an earlier entry's (paths differing only in case or composition
//   are one file on the user's disk);
// - "invalid learned dictionary" when a learned path's file is bundled, is
//   not UTF-8, or does not hold exactly one "#@/db_name" TAB line, that line
//   naming the path's dictionary exactly.
// Resource files get no content check. Changes nothing.
void validate(const FilesMap& files);

// "stock:" (bundled) or "user:" followed by sha256Hex of `data`: equal
// bytes from the stock folder and from the user are different versions.
std::string fingerprint(std::string_view data, bool bundled);

}  // namespace vexo::library

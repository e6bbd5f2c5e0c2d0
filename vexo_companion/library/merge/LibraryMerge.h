// The three-way merge of a library: this device's files (local), the
// revision last stored in the cloud (shared) and the fingerprints of the
// last successful sync (base). A change on one side wins; two changes are
// combined where the file kind allows it (learned snapshots word by word,
// selection files as line sets, small text files line by line); anything
// else is a LibraryConflict unless the user already answered that exact
// conflict.
//
// Pure functions of their arguments: no state, any thread. The cloud sync
// runs one merge at a time per library kind.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "library/LibraryFile.h"
#include "library/LibraryConflict.h"
#include "library/LibraryResolution.h"
#include "support/Text.h"

namespace vexo::library {

// Path to fingerprint: "stock:"/"user:" + SHA-256 hex, or "selected:" +
// SHA-256 hex of a selection file's line set.
using Fingerprints = std::map<std::string, std::string, text::NfcLess>;

// The base version of a path (from the cached copy of the last synced
// revision), or nullopt when there is none.
using BaseLookup = std::function<std::optional<LibraryFile>(const std::string& path)>;

// `local` with its stock copies recognised, so that a stock file does not
// count as a user change: a path that `stock` (the shared library) holds as
// a stock version becomes those stock bytes, bundled, when the local
// version is a stock version too or has the same bytes; a local user
// version whose bytes are what the base recorded as a stock version
// ("stock:" + digest) becomes a stock version. Paths `local` lacks are not
// added. Never fails.
FilesMap markBundled(const FilesMap& local, const FilesMap& stock, const Fingerprints& fingerprints);

// The merged library. `local` is markBundled's result; `resolutions` are
// tried in order and the first whose conflict equals a path's conflict
// decides it. Paths are decided in NFC byte order.
//
// `baseLookup` is called synchronously, at most once per path, and only
// for a path that reaches the line merge or a selection union with a base
// fingerprint; an empty function answers nothing, and what it throws
// propagates. `firstMerged` is set to the conflict of the first path that
// was combined line by line, unless it already holds a value: when the
// merged library later fails validation, the caller reports that path
// instead.
//
// Throws the first LibraryConflict in path order (nothing is returned in
// part), or the AppError of the snapshot reader or merge when two learned
// snapshots cannot be read or combined.
FilesMap merge(const Fingerprints& base, const FilesMap& local, const FilesMap& shared,
               std::span<const LibraryResolution> resolutions, const BaseLookup& baseLookup,
               std::optional<LibraryConflict>& firstMerged);

}  // namespace vexo::library

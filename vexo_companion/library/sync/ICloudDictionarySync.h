// The learned-word snapshots of one sync folder, presented to the cloud
// library sync as a files map: the local snapshot, the check of a merged
// library, and the write-back that refuses to overwrite a snapshot the
// input method exported meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "library/LibraryFile.h"
#include "library/LibraryInstallation.h"

namespace vexo {

// A value holding only the folder; no state to guard. Its operations run
// inside one cloud sync run, which holds the sync folder's lock throughout;
// any thread.
struct ICloudDictionarySync {
  // The sync folder of the installation worked on.
  std::filesystem::path root;

  // The learned files of one sync may add up to this many bytes.
  static constexpr std::int64_t kSizeLimit = 8388608;

  // Runs `prepare` (the export request and its wait), then readSnapshot().
  // Errors of `prepare` pass through unchanged, and nothing is read.
  FilesMap snapshot(const std::function<void()>& prepare) const;

  // "Learned/<user folder>/<name>.userdb.txt" to the file's bytes (bundled
  // false) for every snapshot library::scan lists under `root`. Each file
  // is read without following a link in its own or its folder's place, and
  // must read with LearnedDictionary::fromSnapshot under its own name.
  // Throws AppError "The learned dictionary exceeds the keyboard's iCloud
  // limit. ..." (WebDAV in the Linux tables) once the sizes add up to more than kSizeLimit (exactly the limit
  // passes); the scan's, the reader's and file-system errors unchanged
  // (a file that vanished after the listing is ENOENT).
  FilesMap readSnapshot() const;

  // Accepts a merged library for this folder: library::validate, then every
  // path a learned path (else AppError "iCloud contains an invalid learned
  // dictionary.", WebDAV in the Linux tables) whose bytes read as a snapshot with exactly one
  // non-empty name (the reader's AppError otherwise).
  static void validate(const FilesMap& files);

  // writeChanges(base, next), then `finish` (the request that the input
  // method import the result). `finish` does not run when writing throws.
  void apply(const FilesMap& base, const FilesMap& next, const std::function<void()>& finish) const;

  // Puts `next` in place of `base` for every path pathChanged reports, as
  // one batch: write(checkChanges(base, next)).
  void writeChanges(const FilesMap& base, const FilesMap& next) const;

  // The writes that put `next` in place of `base`, and what each target
  // held when it was checked.
  struct Changes {
    LibraryInstallation::WriteBatch batch;
    LibraryInstallation::ReadContents read;
  };

  // Checks every path pathChanged reports and writes nothing:
  // - each path must be a learned path (else AppError "Invalid learned
  //   dictionary path.") that RimeLibrary::safeURL accepts under `root`;
  // - a file that already holds the `next` entry (or is absent, as the
  //   entry is) needs nothing; one that still holds the `base` entry is to
  //   be written or removed; any other content throws
  //   LearnedSnapshotChanged.
  Changes checkChanges(const FilesMap& base, const FilesMap& next) const;

  // Writes checked changes as one batch through
  // LibraryInstallation::writeFiles, handing it what the check read: a
  // target that no longer holds it (an export landed since) throws
  // LearnedSnapshotChanged before anything is written. A file changed
  // after the batch began, or a failing write, restores what the batch
  // already wrote and throws the writer's error.
  static void write(const Changes& changes);

  // Whether `path` differs between the maps: in neither, false; in one,
  // true; in both, when bytes or `bundled` differ.
  static bool pathChanged(std::string_view path, const FilesMap& base, const FilesMap& next);
};

}  // namespace vexo

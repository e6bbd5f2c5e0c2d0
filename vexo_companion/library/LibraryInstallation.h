// The Rime installation the library operations work on, and the guarded
// writer of files into its folders.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/AppError.h"
#include "library/LibraryFile.h"
#include "library/RimeLibrary.h"

namespace vexo {

// What LibraryInstallation::writeFiles with the caller's reads throws when
// a target no longer holds what the caller read: nothing has been written.
// Its text is the writer's "File changed during sync: <file name>"; callers
// that redo their work on such a change catch this type.
class FileChangedSinceRead : public AppError {
 public:
  using AppError::AppError;
};

class LibraryInstallation {
 public:
  RimeLibrary library;
  // Whether the input method can be asked to export snapshots and redeploy.
  bool squirrel = false;

  // The installation to work on: the one whose data folder path equals the
  // "rimeInstallation" setting, else the first detected. Its stock folder is
  // the front end's shipped data when found through the front end, else the
  // first existing of /usr/local/share/rime-data and /usr/share/rime-data.
  // Throws AppError "No Rime installation found." when nothing is detected.
  // Any thread; looks at the disk afresh.
  static LibraryInstallation detect();

  // A file's content, or nullopt when it does not exist.
  using Contents = std::optional<std::string>;
  // Target path (absolute) to new content; nullopt removes the file.
  using WriteBatch = std::map<std::filesystem::path, Contents>;
  // Selection files as the caller read them, by file name; only `data` is
  // consulted.
  using ExpectedFiles = std::map<std::string, LibraryFile>;

  // Reads every file whole (links followed), one pair per path in the
  // set's order. A missing file gives nullopt. Throws the first other read
  // error (std::system_error) unchanged: EISDIR for a folder, EINVAL for a
  // device, FIFO or socket, EFBIG for a file over 256 MiB (far beyond any
  // Rime file; every target is held in memory). Any thread; takes no lock.
  static std::vector<std::pair<std::filesystem::path, Contents>> readFiles(
      const std::set<std::filesystem::path>& files);

  // Writes the batch as one guarded step. Every target's content is read
  // first (a failure there writes nothing); the entries then run in byte
  // order of their path text, each read again just before its write:
  // content that differs from the start fails the batch, content equal to
  // the new one is skipped. A selection file ("rime-jit-selected-" + one or
  // more of [A-Za-z0-9_-] + ".tsv") that existed must match `expected`
  // under its file name; when its new content begins with the old one only
  // the new tail is appended (same file, same mode; a new one is created
  // 0600 with its folders, and a link there fails with ELOOP). Every other
  // write replaces the file atomically (keeping its mode, creating the
  // folders) or removes it.
  //
  // On failure, the targets already written are walked backwards and each
  // one still holding what this call wrote gets its start content back
  // (an appended file is cut back to its old length, a removed one returns
  // with its old mode, a new one is removed); a file someone else changed
  // since is left alone. A failed append never leaves part of its tail.
  // Then the first failure is thrown: AppError "File changed during sync:
  // <file name>", or std::system_error (std::filesystem::filesystem_error
  // included) unchanged; an error during the rollback stops it and is
  // thrown instead.
  //
  // Paths are not checked here: callers build them with RimeLibrary::safeURL.
  // Any thread; takes no lock (callers exclude their own writers).
  static void writeFiles(const WriteBatch& batch, const ExpectedFiles& expected);

  // What a caller read of its targets before deciding on the batch, by
  // path; nullopt: the target was absent.
  using ReadContents = std::map<std::filesystem::path, Contents>;

  // writeFiles, also requiring that every target listed in `read` still
  // holds what the caller read when the batch starts; one that does not
  // fails the batch before anything is written (FileChangedSinceRead, an
  // AppError "File changed during sync: <file name>"). So a change made
  // between the caller's read and the write is never overwritten: the
  // checks of writeFiles take over from there. Targets missing from `read`
  // are checked as writeFiles does.
  static void writeFiles(const WriteBatch& batch, const ExpectedFiles& expected,
                         const ReadContents& read);

  // Writes the learned snapshots of `next` that differ from `expected`
  // (the learned file map the caller read before its edit) into the sync
  // folder, under the sync-folder lock; never removes a file. Checks, in
  // this order: a sync folder exists (else AppError "Cannot open the sync
  // folder."); `next` passes library::validate; the lock is free (else
  // "Dictionary sync is already running."); the folder's snapshots still
  // equal `expected` (else LearnedSnapshotChanged); every changed path is
  // a learned path (else "Invalid learned dictionary path.") that safeURL
  // accepts. Nothing is written before all of them pass; the batch then
  // goes through writeFiles, whose errors pass unchanged. The lock is held
  // from the check of `expected` to the last write and released on every
  // way out. Blocks its caller; any thread.
  void applyLearned(const FilesMap& next, const FilesMap& expected) const;
};

}  // namespace vexo

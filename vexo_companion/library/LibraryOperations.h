// Where the library work meets the input method: learned-word deletion, the
// export and import requests, the two library syncs, installing a synced
// resource library; and the plain computations over learned-word
// snapshots (the word list, the deletion snapshots).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library/learned/LearnedDictionary.h"
#include "library/LibraryFile.h"
#include "library/LibraryResolution.h"

namespace vexo {

class LibraryCloud;
class LibraryInstallation;

// Automatic work that gave way because the input method is, or may be, the
// current input source; a later automatic run tries again. Never shown.
class MaintenanceDeferred : public std::exception {
 public:
  const char* what() const noexcept override { return "maintenance deferred"; }
};

// What a LibraryOperations object works with. Declared outside the class:
// a nested struct's member initializers are not usable in a default
// argument of its enclosing class (LibraryOperations(Environment = {})).
struct LibraryOperationsEnvironment {
  // The cloud sync both library kinds run through; null: LibraryCloud::shared().
  LibraryCloud* cloud = nullptr;
  // How long the input method may take to export its snapshots.
  std::chrono::milliseconds exportTimeout{15000};
};

// The operations block their calling thread, which must not be the main
// thread: they wait for the input method (up to the export time-out), the
// network and the disk. start() runs work on a worker thread of this
// object and hands the outcome to the main queue. The object keeps no
// library state: every operation detects the installation afresh, and
// what keeps concurrent operations apart on disk is the sync-folder lock
// and the expected-content checks of the writers. Its own state (the
// workers) is guarded by a mutex, so operations may call each other and
// start() from any thread.
class LibraryOperations {
 public:
  using Environment = LibraryOperationsEnvironment;

  // The user default naming this computer's editor folder in the sync
  // folder: "editor-" + an upper-case UUID, made by the first deletion.
  static constexpr std::string_view kEditorIDKey = "libraryWordEditorID";
  // The largest snapshot the server sync moves.
  static constexpr std::int64_t kServerSnapshotLimit = 8388608;

  LibraryOperations();
  explicit LibraryOperations(Environment environment);
  // shutdown().
  ~LibraryOperations();
  LibraryOperations(const LibraryOperations&) = delete;
  LibraryOperations& operator=(const LibraryOperations&) = delete;

  // The process's instance, made on first use.
  static LibraryOperations& shared();

  using Completion = std::function<void(std::exception_ptr error)>;
  // Runs `work` on a new worker thread with a stop token that the caller's
  // `stop` and shutdown() both trigger, then posts `done` with the error it
  // threw (null on success) to the main queue. Never joins from the main
  // thread. After shutdown() it runs nothing: neither `work` nor `done`.
  // Any thread.
  void start(std::function<void(std::stop_token)> work, Completion done,
             std::stop_token stop = {});

  // Stops every worker and waits until each has ended (the export wait,
  // the syncs' requests and the detection pauses all end at a stop); from
  // then on start() runs nothing, so no worker of this object touches the
  // main queue again. Completions posted while the workers stop reach the
  // main queue: call it while that queue still exists (the application
  // does so when it quits, before its queue goes). Later calls do nothing.
  // Any thread but a worker of this object, which would wait for itself.
  void shutdown();

  // Removes `word` from every learned dictionary: asks the input method for
  // fresh snapshots, writes the deletion as this computer's editor
  // snapshots (applyLearned), and asks it to sync again so it imports them.
  // The editor id is stored on every call. Throws the failure of any step.
  void deleteLearnedWord(std::string_view word, std::stop_token stop = {});

  // One cloud sync of the resource library (the selection files of the
  // data folder), with the user's choices for earlier conflicts. Throws the
  // run's errors unchanged (LibraryConflict among them).
  void syncResourceLibrary(const std::vector<LibraryResolution>& resolutions, bool automatic,
                           std::stop_token stop = {});

  // Makes the input method export its learned-word snapshots and waits
  // until they are written. With a front end that exports but no sync
  // folder, posts the sync request without waiting; without such a front
  // end, does nothing. Automatic requests throw MaintenanceDeferred while
  // the input method is or may be in use, posting nothing. Throws
  // AppError "Run Rime's Sync user data command once before editing
  // learned words." when the settings name no installation id; the
  // export waiter's errors; "Rime did not finish exporting learned words.
  // ..." at once when the request reached no input method.
  void requestRimeSync(bool automatic, std::stop_token stop = {});

  // Asks the input method to import the synced snapshots: a pending flag
  // flushed at once unless automatic work must wait; without a front end
  // that can be asked, requestRimeSync.
  void requestDictionaryMerge(bool automatic, std::stop_token stop = {});

  // One learned-word sync through the service in use: the cloud store, or
  // the sync server. Returns true when done, also when there is nothing to
  // do (no sync folder, server sync not in this build). With the server and
  // no usable address or key, a manual sync throws AppError "Enter an HTTPS
  // server and a 64-character sync key. ..." and an automatic one returns
  // false: nothing happened, and nothing should say it went well.
  bool syncLearnedWords(bool automatic, std::stop_token stop = {});

  // The storage folder of the resource library's cloud sync, in this
  // application's data folder.
  static std::filesystem::path resourceStorageFolder();

  // Installs a synced resource library: checks that the installation still
  // has the data folder `profile` the run began with, writes the selection
  // files from `expected` to `next`, and asks the input method to redeploy
  // when a file lost or changed bytes (not when files only grew or are
  // new). Throws AppError "The active profile changed. Try again." and the
  // writer's errors, writing nothing then.
  static void applyResourceLibrary(const FilesMap& expected, const FilesMap& next,
                                   const std::filesystem::path& profile,
                                   const LibraryInstallation& installation, bool automatic);

  // Asks the input method to sync its user data now. Throws AppError "Rime
  // did not finish exporting learned words. ..." when the request is known
  // to have reached no input method; otherwise returns without waiting.
  static void postSquirrelSync();

  // The learned file map's snapshots, one merged dictionary per name (paths
  // outside the learned-path pattern are skipped). Throws the snapshot
  // reader's and the merge's AppError.
  static std::vector<LearnedDictionary> loadLearnedDictionaries(const FilesMap& files);
  // One dictionary per name, each the merge of its group, in no particular
  // order. Throws LearnedDictionary::merged's AppError.
  static std::vector<LearnedDictionary> mergeGroups(
      const std::map<std::string, std::vector<LearnedDictionary>, text::NfcLess>& groups);
  // The texts of the live learned words (deletion marks left out), each
  // once in its NFC form however many codes, dictionaries or spellings
  // hold it: most used first (the largest commit count of any live entry),
  // equal counts in byte order of the NFC texts. Throws what
  // loadLearnedDictionaries throws.
  static std::vector<std::string> learnedWords(const FilesMap& files);
  // `files` with an editor snapshot "Learned/<editorID>/<name>.userdb.txt"
  // for every dictionary that held `word` live: the merge of all of that
  // dictionary's snapshots with the word marked deleted. Throws the
  // reader's AppError, and "This word's statistics cannot be updated
  // safely." when a mark would overflow.
  static FilesMap deletingWord(std::string_view word, const FilesMap& files,
                               std::string_view editorID);

 private:
  void reapFinished();
  LibraryCloud& cloud() const;

  Environment environment_;
  std::mutex mutex_;
  struct Worker {
    std::jthread thread;
    bool finished = false;
  };
  std::list<Worker> workers_;  // guarded by mutex_
  bool shutDown_ = false;      // guarded by mutex_
  std::stop_source stopAll_;
};

}  // namespace vexo

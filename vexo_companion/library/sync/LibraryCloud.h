// The cloud side of the library sync: one record per library kind in the
// user's cloud store (a WebDAV server on Linux), holding the newest library
// package, and the sync run that keeps a library in step with it.
//
// The record of a kind, in the container named by containerIdentifier():
//   type "RimeLibrary", name "rime-" + kind name + "-v1";
//   "format"  integer, always 1 (any other value: update to sync);
//   "digest"  text, sha256Hex of the package;
//   "payload" asset, the package bytes (see LibraryArchive).
//
// Configuration on Linux: the store's address and user name are the user
// defaults kAddressKey and kUserKey, the password the SecretStore item of
// passwordQuery(). They are read at every run, so a user may point the
// companion at a server while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "library/LibraryFile.h"
#include "library/LibraryResolution.h"
#include "platform/CloudRecord.h"
#include "platform/SecretStore.h"

namespace vexo {

class BundleInfo;
class CloudStore;
class UserDefaults;

// Runs block their calling thread; any thread may call. The `active` set is
// guarded by a mutex and no lock is held while a run waits for the store or
// calls the caller's operations, so those may call back into this object.
class LibraryCloud {
 public:
  enum class Kind { learned, wordTables };

  // "learned" / "wordTables": part of record names and user-defaults keys.
  static std::string_view name(Kind kind);
  // The total size of a kind's files, and the size limit of its packages:
  // 8388608 bytes for learned words, 268435456 for the resource library.
  static std::uint64_t limit(Kind kind);
  // "rime-" + name + "-v1".
  static std::string recordName(Kind kind);
  // The user default holding the time of the kind's last attempt (seconds
  // since 1970): "cloud-attempt-" + name. Automatic syncs are throttled by it.
  static std::string attemptKey(Kind kind);
  static constexpr std::string_view kRecordType = "RimeLibrary";
  // The largest package one revision may carry, whatever the kind.
  static constexpr std::uint64_t kRevisionLimit = 50331648;

  static constexpr std::string_view kEnabledKey = "libraryCloudEnabled";
  static constexpr std::string_view kAddressKey = "libraryCloudWebDAVAddress";
  static constexpr std::string_view kUserKey = "libraryCloudWebDAVUser";

  // Where a run gets its store and settings from.
  struct Environment {
    // Null: UserDefaults::standard() at each use.
    std::shared_ptr<UserDefaults> defaults;
    // Null: a WebDavCloudStore made at each run from the configuration
    // (address, user, the password from SecretStore::standard(), none when
    // the keyring holds no item; a keyring that is locked or does not
    // answer fails the run before any request). Given: that store, which
    // counts as configured.
    std::shared_ptr<CloudStore> store;
  };

  explicit LibraryCloud(Environment environment = {});
  LibraryCloud(const LibraryCloud&) = delete;
  LibraryCloud& operator=(const LibraryCloud&) = delete;

  // The process's instance, with the default environment.
  static LibraryCloud& shared();

  // The container (the folder under the store's address): Info.plist
  // "VexoICloudContainer" trimmed of white space, else the build's default
  // (CMake cache variable VEXO_DEFAULT_CLOUD_CONTAINER). Computed once per
  // process from BundleInfo::main(); thread-safe.
  static const std::string& containerIdentifier();
  // The same rule applied to `info`, computed afresh.
  static std::string containerIdentifier(const BundleInfo& info);

  // The SecretStore item holding the WebDAV password: service the main
  // bundle's identifier ("VexoCompanion" when it has none), account
  // "webdav".
  static SecretQuery passwordQuery();
  // Why the password could not be read, for a look-up of it that ended in
  // `status`: the keyring is locked, or no keyring answered (or it failed).
  // nullopt when the keyring answered: the password, or no item (no
  // password). Worded in the interface language; any thread.
  static std::optional<std::string> passwordUnreadableMessage(SecretStore::Status status);

  // A sync the user started: a server refused earlier in this process (it
  // applied a save against its conditions) is checked again, as the user
  // may have fixed it. Automatic syncs keep the refusal. Any thread.
  static void userStartedSync();

  // Whether this process may use a store: one was given, or an address is
  // configured (kAddressKey holds text that is not blank). Read at each call.
  bool hasCloudKitEntitlements() const;

  // The user's switch: true unless kEnabledKey holds false or 0 (any other
  // stored number reads as true, anything else stored as false, as the
  // platform's defaults read a truth value). Read at each call.
  bool isEnabled() const;

  // The run keys (kind name + "|" + storage path) of the runs in progress.
  std::set<std::string> active() const;

  // The record named `recordName`, or nullopt when the store has none.
  // `metadataOnly` leaves the payload out; a whole fetch downloads it into
  // a private temporary file owned by the record, failing with the store's
  // kLimitExceeded past `assetLimit` bytes. Throws Cancelled without
  // contacting the store when `stop` was requested before the call; the
  // store's CloudError otherwise (kOperationCancelled when stopped while
  // waiting).
  std::optional<CloudRecord> fetch(std::string_view recordName, bool metadataOnly,
                                   std::stop_token stop = {},
                                   std::uint64_t assetLimit = kRevisionLimit);

  // What the caller does with its files during a run; each is called on the
  // run's thread, one at a time.
  struct Operations {
    // This device's library now. Called once per attempt, after the
    // metadata fetch.
    std::function<FilesMap()> snapshot;
    // The kind's acceptance check of a merged library; throws to refuse.
    // Called only when the merge changed something.
    std::function<void(const FilesMap& merged)> validate;
    // Writes `next` in place of `base` (the snapshot of this attempt),
    // checking first that the files still hold `base`. Throwing
    // LearnedSnapshotChanged makes the run try again.
    std::function<void(const FilesMap& base, const FilesMap& next)> apply;
  };

  // One sync of `kind` with its record, for the library whose state lives
  // in `storage` (made when missing, locked for the run, holding the cached
  // revision). Returns at once when the switch is off; throws AppError
  // "Enter your WebDAV address..." when no store is configured, before
  // anything is read, written or counted as an attempt. Otherwise merges
  // this device's files three ways with the record's revision against this
  // device's last synced revision, uploads the merged library with
  // save-if-unchanged when the store lacks it, has `operations.apply` write
  // the new local files, and records the new base. At most three attempts:
  // a save refused because another device saved first, a record read while
  // it changed (a download whose tag moved, a fetch the store reports as
  // kServerRecordChanged) and LearnedSnapshotChanged start a new one.
  //
  // Throws AppError with the run's messages (already running, the keyring
  // locked or not answering, sign in, cannot open storage, running on this
  // device, update to sync, download incomplete, changed, the kind's size
  // message, revision too large, not confirmed), the package codec's and
  // the merge's errors (LibraryConflict among them), the store's CloudError
  // (a refused save only once the attempts are used up), the operations'
  // errors, std::system_error from the file system, and Cancelled. A
  // failed run leaves the base as it was.
  void sync(Kind kind, const std::filesystem::path& storage,
            std::span<const LibraryResolution> resolutions, const Operations& operations,
            std::stop_token stop = {});

 private:
  class Run;

  std::shared_ptr<UserDefaults> defaults() const;
  std::shared_ptr<CloudStore> store() const;
  bool claim(const std::string& runKey);
  void release(const std::string& runKey);

  Environment environment_;
  mutable std::mutex mutex_;
  std::set<std::string> active_;  // guarded by mutex_
};

}  // namespace vexo

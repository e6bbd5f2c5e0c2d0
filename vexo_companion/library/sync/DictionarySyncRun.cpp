// DictionarySync::run: the two-way sync of one sync folder with the server.
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "library/LibraryPolicy.h"
#include "library/sync/DictionarySync.h"
#include "support/WallClock.h"
#include "library/learned/LearnedDictionary.h"
#include "library/sync/RemoteFile.h"
#include "library/learned/SnapshotFolder.h"
#include "library/sync/SyncFolderLock.h"
#include "platform/UserDefaults.h"

namespace vexo {
namespace {

using library::kSnapshotSuffix;

// One run's work on the paths, after the lock is held and the manifest read.
class PathSync {
 public:
  PathSync(const DictionarySync& sync, const SnapshotFolder& folder, UserDefaults& values,
           std::string pendingKey, std::stop_token stop)
      : sync_(sync), folder_(folder), values_(values), pendingKey_(std::move(pendingKey)),
        stop_(std::move(stop)) {}

  // Brings `path` into agreement, updating its entry of `record`; on a
  // failure the entry keeps its old value.
  void sync(const std::string& path, const RemoteFile* remote,
            std::map<std::string, std::string>& record) {
    sync_.localURL(path);
    const std::optional<std::string> local = folder_.read(path, sync_.limit);
    const std::optional<std::string> localDigest =
        local ? std::optional<std::string>(sha256Hex(*local)) : std::nullopt;
    const auto found = record.find(path);
    const std::optional<std::string> agreed =
        found == record.end() ? std::nullopt : std::optional<std::string>(found->second);

    if (local && remote && *localDigest == remote->digest) {
      record[path] = remote->digest;
    } else if (local && !remote) {
      upload(path, *local, "new");
      record[path] = *localDigest;
    } else if (!local && !remote) {
      record.erase(path);
    } else if (local && agreed == remote->digest) {
      upload(path, *local, remote->digest);
      record[path] = *localDigest;
    } else {
      const Download download = fetch(path, *remote);
      if (!local || agreed == localDigest) {
        record[path] = writeLocal(path, download.bytes, localDigest);
      } else {
        record[path] = merge(path, *local, *localDigest, download, *remote);
      }
    }
  }

 private:
  struct Download {
    std::string bytes;
    LearnedDictionary dictionary;
  };

  static std::string dictionaryName(std::string_view path) {
    std::string_view name = path.substr(path.find('/') + 1);
    name.remove_suffix(kSnapshotSuffix.size());
    return std::string(name);
  }

  void upload(const std::string& path, const std::string& bytes, std::string_view base) {
    DictionarySync::validateSnapshot(bytes, path);
    sync_.send(path, "PUT", bytes, base, stop_);
  }

  // The server's bytes for `path`, held to the manifest's digest and parsed
  // whole before anything is written or merged.
  Download fetch(const std::string& path, const RemoteFile& remote) {
    std::string bytes = sync_.send(path, "GET", std::nullopt, std::nullopt, stop_);
    if (static_cast<std::int64_t>(bytes.size()) > sync_.limit || sha256Hex(bytes) != remote.digest) {
      throw AppError(
          localizedString("remoteSnapshotChangedRetrySync", "Remote snapshot changed. Retry sync."));
    }
    DictionarySync::validateSnapshot(bytes, path);
    LearnedDictionary dictionary = LearnedDictionary::fromSnapshot(bytes, dictionaryName(path));
    return {std::move(bytes), std::move(dictionary)};
  }

  // Both sides changed: the merge of the two goes to the server (unless it
  // is what the server holds) and into the folder. Returns the new digest.
  std::string merge(const std::string& path, const std::string& local,
                    const std::string& localDigest, const Download& download,
                    const RemoteFile& remote) {
    const std::string userID = path.substr(0, path.find('/'));
    const LearnedDictionary mine = LearnedDictionary::fromSnapshot(local, dictionaryName(path));
    const LearnedDictionary both[] = {mine, download.dictionary};
    const std::string merged = LearnedDictionary::merged(both).snapshotData(userID);
    if (static_cast<std::int64_t>(merged.size()) > sync_.limit) {
      throw AppError(localizedInvalidSnapshotSizeMessage(path.substr(path.find('/') + 1)));
    }
    if (merged != download.bytes) sync_.send(path, "PUT", merged, remote.digest, stop_);
    return writeLocal(path, merged, localDigest);
  }

  // Replaces the local file with `bytes` when it is still as first read
  // (`readDigest`, nullopt: absent); returns the new digest.
  std::string writeLocal(const std::string& path, const std::string& bytes,
                         const std::optional<std::string>& readDigest) {
    sync_.localURL(path);
    // The flag goes up before the write: a write the input method never
    // imported is found again by the next run, even after a crash.
    folder_.replace(path, readDigest, bytes, sync_.limit,
                    [&] { values_.setBool(pendingKey_, true); });
    return sha256Hex(bytes);
  }

  const DictionarySync& sync_;
  const SnapshotFolder& folder_;
  UserDefaults& values_;
  const std::string pendingKey_;
  const std::stop_token stop_;
};

}  // namespace

void DictionarySync::run(const std::function<void()>& prepare,
                         const std::function<void()>& finishMerge, std::stop_token stop) const {
  if (!hasValidCredentials()) {
    throw AppError(invalidCredentialsMessage());
  }
  std::filesystem::create_directories(root);
  const SyncFolderLock lock = SyncFolderLock::take(root);
  if (stop.stop_requested()) throw Cancelled();
  if (prepare) prepare();

  const std::shared_ptr<UserDefaults> values = store();
  const std::string key = stateKey();
  std::map<std::string, std::string> record = values->stringMap(key).value_or(
      std::map<std::string, std::string>{});
  const std::map<std::string, RemoteFile> manifest =
      RemoteFile::manifest(send("", "GET", std::nullopt, std::nullopt, stop), limit);

  // Paths are ASCII, so byte order is the text order.
  const SnapshotFolder folder(lock.fd());
  std::vector<std::string> paths = folder.list();
  for (const auto& entry : manifest) paths.push_back(entry.first);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  const std::string pendingKey = key + "-pending-merge";
  PathSync pathSync(*this, folder, *values, pendingKey, stop);
  for (const std::string& path : paths) {
    const auto remote = manifest.find(path);
    pathSync.sync(path, remote == manifest.end() ? nullptr : &remote->second, record);
    values->setStringMap(key, record);
  }

  // Without a merge step nobody asked the input method to import what was
  // written: the flag stays for a run that can ask.
  if (finishMerge && values->boolValue(pendingKey).value_or(false)) {
    finishMerge();
    values->remove(pendingKey);
  }
  values->setDouble(stateKey() + "-last-success", secondsSince1970());
}

}  // namespace vexo

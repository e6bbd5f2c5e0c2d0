// The sync run of LibraryCloud.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <variant>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "library/learned/LearnedSnapshotChanged.h"
#include "library/package/LibraryArchive.h"
#include "library/sync/LibraryCloud.h"
#include "support/WallClock.h"
#include "library/merge/LibraryMerge.h"
#include "library/LibraryPolicy.h"
#include "library/SelectionFiles.h"
#include "platform/CloudStore.h"
#include "platform/PrivateTemporaryFile.h"
#include "platform/UserDefaults.h"
#include "support/File.h"
#include "support/UniqueFd.h"

namespace vexo {

namespace {

void checkCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Cancelled();
}

AppError packageTooLarge() {
  return AppError(localizedString("thisLibraryPackageExceedsItsSizeLimit",
                                  "This library package exceeds its size limit."));
}

// A package file read whole without mapping it (someone may truncate a
// file under a mapping, and the reader would die of SIGBUS), at most
// `bound` bytes. nullopt when the file is missing; throws
// std::system_error EFBIG past the bound, and for other failures.
std::optional<std::string> readPackage(const std::filesystem::path& file, std::uint64_t bound) {
  return file::readFile(file, static_cast<std::size_t>(bound));
}

bool isTooLarge(const std::system_error& error) {
  return error.code() == std::errc::file_too_large;
}

}  // namespace

class LibraryCloud::Run {
 public:
  Run(LibraryCloud& cloud, Kind kind, const std::filesystem::path& storage,
      std::span<const LibraryResolution> resolutions, const Operations& operations,
      std::stop_token stop)
      : cloud_(cloud),
        kind_(kind),
        storage_(storage),
        resolutions_(resolutions),
        operations_(operations),
        stop_(std::move(stop)),
        defaults_(cloud.defaults()),
        limit_(LibraryCloud::limit(kind)),
        // What a package may hold when it is read back: never more than one
        // revision may carry.
        readBound_(std::min(limit_, kRevisionLimit)),
        recordName_(LibraryCloud::recordName(kind)) {}

  void run();

 private:
  // How an attempt ended: the run is done, or it may try again because a
  // save or the local write met another writer (retryError_ says which),
  // or the download found the record changed.
  enum class Outcome { kFinished, kRetry, kChanged };

  void start();
  Outcome attempt();
  // Step of an attempt: the server's revision V (and its bytes B when at
  // hand). Returns false when the download found the record changed.
  bool serverRevision(const std::optional<CloudRecord>& metadata, FilesMap& shared,
                      std::optional<std::string>& bytes);
  std::optional<LibraryFile> baseVersion(const std::string& path);
  // Saves the package; false when another device saved first.
  bool upload(const std::optional<CloudRecord>& metadata, const std::string& package);
  void finish(const std::string& package, const FilesMap& merged);

  LibraryCloud& cloud_;
  const Kind kind_;
  std::filesystem::path storage_;
  const std::span<const LibraryResolution> resolutions_;
  const Operations& operations_;
  const std::stop_token stop_;
  const std::shared_ptr<UserDefaults> defaults_;
  const std::uint64_t limit_;
  const std::uint64_t readBound_;
  const std::string recordName_;

  std::shared_ptr<CloudStore> store_;
  std::optional<file::FileLock> lock_;
  std::string baseKey_;
  std::string cacheName_;
  // The base contents of one attempt, read at the first request.
  std::optional<FilesMap> baseCache_;
  std::exception_ptr retryError_;
};

void LibraryCloud::sync(Kind kind, const std::filesystem::path& storage,
                        std::span<const LibraryResolution> resolutions,
                        const Operations& operations, std::stop_token stop) {
  Run(*this, kind, storage, resolutions, operations, std::move(stop)).run();
}

void LibraryCloud::Run::run() {
  if (!cloud_.isEnabled()) return;
  // Before set-up there is nothing to run: no attempt is counted, and the
  // user hears what to do rather than that the cloud is away.
  if (!cloud_.hasCloudKitEntitlements()) {
    throw AppError(localizedString("webdavAddressMissing",
                                   "Enter your WebDAV address under Sync to start syncing."));
  }

  // The path as the run key and the base key spell it: no trailing "/".
  std::string path = storage_.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  storage_ = path;
  const std::string runKey = std::string(name(kind_)) + "|" + path;
  if (!cloud_.claim(runKey)) {
    throw AppError(localizedString("icloudSyncIsAlreadyRunning", "iCloud sync is already running."));
  }
  struct Release {
    LibraryCloud& cloud;
    const std::string& key;
    ~Release() { cloud.release(key); }
  } release{cloud_, runKey};

  defaults_->setDouble(attemptKey(kind_), secondsSince1970());
  start();

  std::string user = store_->userRecordName(stop_);
  checkCancelled(stop_);

  file::createPrivateFolders(storage_);
  UniqueFd fd(::open(storage_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throw AppError(localizedString("cannotOpenICloudSyncStorage", "Cannot open iCloud sync storage."));
  }
  // Only another holder of the lock means another run; any other flock
  // failure is thrown as it is.
  lock_ = file::FileLock::tryLock(std::move(fd));
  if (!lock_) {
    throw AppError(localizedString("icloudSyncIsAlreadyRunningOnThisDevice",
                                   "iCloud sync is already running on this device."));
  }

  baseKey_ = "cloud-library-" + sha256Hex(user + "|" + runKey);
  cacheName_ = baseKey_ + ".rimelibrary";
  checkCancelled(stop_);

  // One counter for the whole run: at most three attempts.
  for (int counter = 0;; ++counter) {
    const Outcome outcome = attempt();
    if (outcome == Outcome::kFinished) return;
    if (counter == 2) {
      if (outcome == Outcome::kRetry) std::rethrow_exception(retryError_);
      throw AppError(localizedString("theICloudLibraryChangedTrySyncingAgain",
                                     "The iCloud library changed. Try syncing again."));
    }
    checkCancelled(stop_);
  }
}

void LibraryCloud::Run::start() {
  store_ = cloud_.store();
  if (store_->accountStatus(stop_) != CloudAccountStatus::kAvailable) {
    throw AppError(localizedString("signInToSync", "Sign in to iCloud in Settings to sync this library."));
  }
}


LibraryCloud::Run::Outcome LibraryCloud::Run::attempt() {
  baseCache_.reset();
  checkCancelled(stop_);
  std::optional<CloudRecord> metadata;
  try {
    metadata = store_->fetch(recordName_, /*metadataOnly=*/true, readBound_, stop_);
  } catch (const CloudError& error) {
    // Read while another device saved it: as a download that changed.
    if (error.code() == CloudError::kServerRecordChanged) return Outcome::kChanged;
    throw;
  }
  const FilesMap local = operations_.snapshot();

  FilesMap shared;
  std::optional<std::string> bytes;
  if (!serverRevision(metadata, shared, bytes)) return Outcome::kChanged;

  library::Fingerprints base;
  if (std::optional<std::map<std::string, std::string>> stored = defaults_->stringMap(baseKey_)) {
    base.insert(stored->begin(), stored->end());
  }
  const FilesMap marked = library::markBundled(local, shared, base);

  std::optional<LibraryConflict> firstMerged;
  const FilesMap merged = library::merge(
      base, marked, shared, resolutions_,
      [this](const std::string& path) { return baseVersion(path); }, firstMerged);
  const FilesMap next = library::mergeSelectionSets(marked, merged);
  library::validate(merged);

  const bool serverDiffers = merged != shared;
  const bool localDiffers = next != marked;
  if (localDiffers || serverDiffers) {
    try {
      operations_.validate(merged);
    } catch (...) {
      // A library made by a line merge that the kind refuses: the user
      // chooses a side of that path instead.
      if (firstMerged) throw *firstMerged;
      throw;
    }
  }

  std::uint64_t total = 0;
  for (const auto& [path, file] : merged) total += file.data.size();
  if (total > limit_) {
    if (kind_ == Kind::learned) {
      throw AppError(localizedString(
          "keyboardSyncSizeLimit",
          "The learned dictionary is too large for keyboard iCloud sync. Use server sync or export "
          "unused words."));
    }
    throw AppError(localizedString("theResourceLibraryExceeds256MB", "The resource library exceeds 256 MB."));
  }

  // The server's own bytes when nothing changed there: no re-encoding, and
  // the cache receives the exact revision.
  const std::string package =
      !serverDiffers && bytes ? *bytes : library::LibraryArchive::encode(merged, true, limit_);
  if (package.size() > kRevisionLimit) {
    throw AppError(localizedString(
        "cloudRevisionSizeLimit",
        "This library is too large for one iCloud revision. Export or remove unused resources."));
  }

  if (!metadata || serverDiffers) {
    if (!upload(metadata, package)) return Outcome::kRetry;
  }
  if (localDiffers) {
    try {
      operations_.apply(local, next);
    } catch (const LearnedSnapshotChanged&) {
      retryError_ = std::current_exception();
      return Outcome::kRetry;
    }
  }
  finish(package, merged);
  return Outcome::kFinished;
}

bool LibraryCloud::Run::serverRevision(const std::optional<CloudRecord>& metadata,
                                       FilesMap& shared, std::optional<std::string>& bytes) {
  if (!metadata) return true;
  const CloudValue* format = metadata->field("format");
  const std::int64_t* number = format ? std::get_if<std::int64_t>(format) : nullptr;
  if (!number || *number != 1) {
    throw AppError(localizedString("updateToSyncLibrary",
                                   "Update Little Vexoling to sync this iCloud library."));
  }
  const CloudValue* digestField = metadata->field("digest");
  const std::string* digest = digestField ? std::get_if<std::string>(digestField) : nullptr;

  // The cached revision serves when it is the server's: nothing to download.
  if (digest) {
    std::optional<std::string> cached;
    try {
      cached = readPackage(storage_ / cacheName_, readBound_);
    } catch (const std::system_error&) {
      // Unreadable or over the bound: as if there were no cache.
    }
    if (cached && sha256Hex(*cached) == *digest) {
      shared = library::LibraryArchive::decode(*cached, limit_);
      bytes = std::move(cached);
      return true;
    }
  }

  std::optional<CloudRecord> whole;
  try {
    whole = store_->fetch(recordName_, /*metadataOnly=*/false, readBound_, stop_);
  } catch (const CloudError& error) {
    if (error.code() == CloudError::kLimitExceeded) throw packageTooLarge();
    if (error.code() == CloudError::kServerRecordChanged) return false;
    throw;
  }
  if (!whole || whole->changeTag() != metadata->changeTag()) return false;
  const CloudValue* payload = whole->field("payload");
  const CloudAsset* asset = payload ? std::get_if<CloudAsset>(payload) : nullptr;
  if (!asset || asset->file.empty()) return false;

  std::optional<std::string> downloaded;
  try {
    downloaded = readPackage(asset->file, readBound_);
  } catch (const std::system_error& error) {
    if (isTooLarge(error)) throw packageTooLarge();
    throw;
  }
  if (!downloaded) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "Cannot read the downloaded library");
  }
  if (!digest || sha256Hex(*downloaded) != *digest) {
    throw AppError(localizedString("theICloudLibraryDownloadIsIncomplete",
                                   "The iCloud library download is incomplete."));
  }
  shared = library::LibraryArchive::decode(*downloaded, limit_);
  bytes = std::move(downloaded);
  return true;
}

std::optional<LibraryFile> LibraryCloud::Run::baseVersion(const std::string& path) {
  if (!baseCache_) {
    baseCache_.emplace();
    // Any fault of the cache means no base contents: the merge then treats
    // two-sided changes as conflicts instead of combining them.
    try {
      if (std::optional<std::string> cached = readPackage(storage_ / cacheName_, readBound_)) {
        *baseCache_ = library::LibraryArchive::decode(*cached, limit_);
      }
    } catch (const std::exception&) {
      baseCache_->clear();
    }
  }
  auto found = baseCache_->find(path);
  if (found == baseCache_->end()) return std::nullopt;
  return found->second;
}

bool LibraryCloud::Run::upload(const std::optional<CloudRecord>& metadata,
                               const std::string& package) {
  // The payload's file is the user's library: private, and removed when
  // the save returns or throws.
  PrivateTemporaryFile payload = PrivateTemporaryFile::create();
  payload.write(package);
  payload.close();

  // The fetched record carries the server's change tag of that version, so
  // the save fails if another device saved since.
  CloudRecord record = metadata ? *metadata : CloudRecord(std::string(kRecordType), recordName_);
  record.set("format", std::int64_t{1});
  record.set("digest", sha256Hex(package));
  record.set("payload", CloudAsset{payload.path()});
  std::optional<CloudSaveResult> result = store_->save(record, stop_);
  if (!result) {
    throw AppError(localizedString("icloudDidNotConfirmThisRevision",
                                   "iCloud did not confirm this revision."));
  }
  if (const CloudError* error = std::get_if<CloudError>(&*result)) {
    if (error->code() != CloudError::kServerRecordChanged) throw *error;
    retryError_ = std::make_exception_ptr(*error);
    return false;
  }
  return true;
}

void LibraryCloud::Run::finish(const std::string& package, const FilesMap& merged) {
  // The cache holds the user's words: readable by the user only.
  file::writeFileAtomicallyAt(lock_->fd(), cacheName_, package, 0600);
  const std::map<std::string, std::string, text::NfcLess> prints = library::fingerprints(merged);
  defaults_->setStringMap(baseKey_, std::map<std::string, std::string>(prints.begin(), prints.end()));
  defaults_->setDouble("cloud-success-" + std::string(name(kind_)), secondsSince1970());
}

}  // namespace vexo

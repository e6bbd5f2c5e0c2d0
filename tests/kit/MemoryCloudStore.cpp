#include "kit/MemoryCloudStore.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/PrivateTemporaryFile.h"
#include "support/File.h"

namespace vexo::test {
namespace {

CloudError cancelled() { return CloudError(CloudError::kOperationCancelled, "cancelled"); }

CloudRecord withoutAssets(const CloudRecord& record) {
  CloudRecord copy(record.recordType(), record.recordName());
  for (const auto& [key, value] : record.fields()) {
    if (!std::holds_alternative<CloudAsset>(value)) copy.set(key, value);
  }
  return copy;
}

}  // namespace

MemoryCloudStore::MemoryCloudStore(std::filesystem::path temporaryFolder)
    : temporaryFolder_(std::move(temporaryFolder)) {}

void MemoryCloudStore::enter(Call call, const std::stop_token& stop) {
  std::lock_guard lock(mutex_);
  ++calls_[call];
  if (stop.stop_requested()) throw cancelled();
  Failure& failure = failures_[call];
  if (failure.times > 0) {
    --failure.times;
    throw *failure.error;
  }
}

CloudAccountStatus MemoryCloudStore::accountStatus(std::stop_token stop) {
  enter(Call::kAccountStatus, stop);
  std::lock_guard lock(mutex_);
  return status_;
}

std::string MemoryCloudStore::userRecordName(std::stop_token stop) {
  enter(Call::kUserRecordName, stop);
  std::lock_guard lock(mutex_);
  return userRecordName_;
}

std::optional<CloudRecord> MemoryCloudStore::fetch(std::string_view recordName, bool metadataOnly,
                                                   std::uint64_t assetLimit,
                                                   std::stop_token stop) {
  enter(metadataOnly ? Call::kMetadataFetch : Call::kWholeFetch, stop);
  if (!CloudRecord::isValidName(recordName)) {
    throw CloudError(CloudError::kInvalidArguments, "invalid record name");
  }
  std::function<void(std::string_view, bool)> hook;
  {
    std::unique_lock lock(mutex_);
    if (blocks_ > 0) {
      --blocks_;
      ++blockedNow_;
      blocked_.notify_all();
      blocked_.wait(lock, stop, [] { return false; });
      --blockedNow_;
      throw cancelled();
    }
    hook = onFetch_;
  }
  if (hook) hook(recordName, metadataOnly);

  std::unique_lock lock(mutex_);
  auto it = records_.find(recordName);
  if (it == records_.end()) return std::nullopt;
  CloudRecord record = it->second.record;
  if (metadataOnly) return record;

  std::uint64_t total = 0;
  for (const auto& [key, bytes] : it->second.assets) total += bytes.size();
  if (total > assetLimit) {
    throw CloudError(CloudError::kLimitExceeded,
                     "record " + std::string(recordName) + " is larger than the limit");
  }
  auto assets = it->second.assets;
  lock.unlock();
  for (const auto& [key, bytes] : assets) {
    auto file = std::make_shared<PrivateTemporaryFile>(PrivateTemporaryFile::create(temporaryFolder_));
    file->write(bytes);
    file->close();
    record.set(key, CloudAsset{file->path()});
    record.keepAlive(std::move(file));
  }
  return record;
}

std::optional<CloudSaveResult> MemoryCloudStore::save(const CloudRecord& record,
                                                      std::stop_token stop) {
  enter(Call::kSave, stop);
  record.validateForSave();
  auto assets = record.readAssetFiles();
  std::function<void(const CloudRecord&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = onSave_;
  }
  if (hook) hook(record);

  std::lock_guard lock(mutex_);
  if (rejections_.times > 0) {
    --rejections_.times;
    return CloudSaveResult(*rejections_.error);
  }
  bool omit = omissions_ > 0;
  if (omit) --omissions_;
  auto it = records_.find(record.recordName());
  std::optional<std::string> current;
  if (it != records_.end()) current = it->second.record.changeTag();
  if (current != record.changeTag()) {
    // Also a new record where one exists, and a tag the server no longer has.
    if (omit) return std::nullopt;
    return CloudSaveResult(CloudError(CloudError::kServerRecordChanged,
                                      "record " + record.recordName() + " changed on the server"));
  }
  if (omit && !omissionsStore_) return std::nullopt;
  storeLocked(record, std::move(assets));
  if (omit) return std::nullopt;
  CloudRecord saved = record;
  const CloudRecord& now = records_.at(record.recordName()).record;
  saved.setChangeTag(now.changeTag());
  saved.setModificationTime(now.modificationTime());
  return CloudSaveResult(std::move(saved));
}

std::string MemoryCloudStore::storeLocked(const CloudRecord& record,
                                          std::map<std::string, std::string, std::less<>> assets) {
  Stored stored{withoutAssets(record), std::move(assets)};
  std::string tag = "memory-" + std::to_string(++lastTag_);
  stored.record.setChangeTag(tag);
  stored.record.setModificationTime(static_cast<std::int64_t>(std::time(nullptr)));
  records_.insert_or_assign(record.recordName(), std::move(stored));
  return tag;
}

std::optional<MemoryCloudStore::Stored> MemoryCloudStore::stored(std::string_view recordName) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(recordName);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::string MemoryCloudStore::put(const CloudRecord& record,
                                  std::map<std::string, std::string, std::less<>> assets) {
  auto all = record.readAssetFiles();
  all.merge(assets);
  std::lock_guard lock(mutex_);
  return storeLocked(record, std::move(all));
}

void MemoryCloudStore::remove(std::string_view recordName) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(recordName);
  if (it != records_.end()) records_.erase(it);
}

void MemoryCloudStore::setAccountStatus(CloudAccountStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void MemoryCloudStore::setUserRecordName(std::string name) {
  std::lock_guard lock(mutex_);
  userRecordName_ = std::move(name);
}

int MemoryCloudStore::calls(Call call) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

void MemoryCloudStore::failNext(Call call, CloudError error, int times) {
  std::lock_guard lock(mutex_);
  failures_[call] = Failure{std::move(error), times};
}

void MemoryCloudStore::rejectNextSaves(CloudError error, int times) {
  std::lock_guard lock(mutex_);
  rejections_ = Failure{std::move(error), times};
}

void MemoryCloudStore::omitNextSaveResults(int times, bool store) {
  std::lock_guard lock(mutex_);
  omissions_ = times;
  omissionsStore_ = store;
}

void MemoryCloudStore::blockNextFetches(int times) {
  std::lock_guard lock(mutex_);
  blocks_ = times;
}

bool MemoryCloudStore::waitForBlockedFetch(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return blocked_.wait_for(lock, timeout, [this] { return blockedNow_ > 0; });
}

void MemoryCloudStore::onFetch(std::function<void(std::string_view, bool)> hook) {
  std::lock_guard lock(mutex_);
  onFetch_ = std::move(hook);
}

void MemoryCloudStore::onSave(std::function<void(const CloudRecord&)> hook) {
  std::lock_guard lock(mutex_);
  onSave_ = std::move(hook);
}

}  // namespace vexo::test

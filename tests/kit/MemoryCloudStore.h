// A CloudStore held in memory, with the faults the sync's edge cases need,
// for unit tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/CloudStore.h"

namespace vexo::test {

// Behaves as a server would: change tags new on every save, saves checked
// against the stored tag, assets kept as bytes and handed out by whole
// fetches as private temporary files in the folder given at construction.
// Thread-safe; the hooks run outside the store's lock, so they may call the
// store (another device's save between a fetch and a save).
class MemoryCloudStore final : public CloudStore {
 public:
  explicit MemoryCloudStore(std::filesystem::path temporaryFolder);

  CloudAccountStatus accountStatus(std::stop_token stop = {}) override;
  std::string userRecordName(std::stop_token stop = {}) override;
  std::optional<CloudRecord> fetch(std::string_view recordName, bool metadataOnly,
                                   std::uint64_t assetLimit, std::stop_token stop = {}) override;
  std::optional<CloudSaveResult> save(const CloudRecord& record,
                                      std::stop_token stop = {}) override;

  // --- What the server holds. ---

  // A stored record's fields without its assets, its tag and time, and the
  // assets' bytes by key.
  struct Stored {
    CloudRecord record;
    std::map<std::string, std::string, std::less<>> assets;
  };
  std::optional<Stored> stored(std::string_view recordName) const;
  // Stores `record` as another device's save would, whatever is there:
  // its asset fields are read from their files, `assets` adds more by
  // bytes. Returns the new change tag.
  std::string put(const CloudRecord& record,
                  std::map<std::string, std::string, std::less<>> assets = {});
  void remove(std::string_view recordName);

  void setAccountStatus(CloudAccountStatus status);
  void setUserRecordName(std::string name);

  // --- Faults and hooks. ---

  enum class Call { kAccountStatus, kUserRecordName, kMetadataFetch, kWholeFetch, kSave };
  // How many calls of that kind were made (failed ones too).
  int calls(Call call) const;
  // The next `times` calls of that kind throw `error` and change nothing.
  void failNext(Call call, CloudError error, int times = 1);
  // The next `times` saves store nothing and report `error` as the record's
  // result (kServerRecordChanged, as if another device saved first).
  void rejectNextSaves(CloudError error, int times = 1);
  // The next `times` saves report no result for the record; `store` says
  // whether they still store it.
  void omitNextSaveResults(int times = 1, bool store = true);
  // The next `times` fetches wait until their stop token is requested and
  // then throw kOperationCancelled.
  void blockNextFetches(int times = 1);
  // Waits until a fetch is blocked by blockNextFetches; false on timeout.
  bool waitForBlockedFetch(std::chrono::milliseconds timeout);
  // Run at the start of every fetch and save, before anything is looked up.
  void onFetch(std::function<void(std::string_view recordName, bool metadataOnly)> hook);
  void onSave(std::function<void(const CloudRecord& record)> hook);

 private:
  struct Failure {
    std::optional<CloudError> error;
    int times = 0;
  };
  void enter(Call call, const std::stop_token& stop);
  std::string storeLocked(const CloudRecord& record,
                          std::map<std::string, std::string, std::less<>> assets);

  const std::filesystem::path temporaryFolder_;
  mutable std::mutex mutex_;
  std::condition_variable_any blocked_;
  std::map<std::string, Stored, std::less<>> records_;  // guarded by mutex_
  std::uint64_t lastTag_ = 0;                           // guarded by mutex_
  CloudAccountStatus status_ = CloudAccountStatus::kAvailable;  // guarded by mutex_
  std::string userRecordName_ = "_memory-user";                 // guarded by mutex_
  std::map<Call, int> calls_;                                   // guarded by mutex_
  std::map<Call, Failure> failures_;                            // guarded by mutex_
  Failure rejections_;                                          // guarded by mutex_
  int omissions_ = 0;                                           // guarded by mutex_
  bool omissionsStore_ = true;                                  // guarded by mutex_
  int blocks_ = 0;                                              // guarded by mutex_
  int blockedNow_ = 0;                                          // guarded by mutex_
  std::function<void(std::string_view, bool)> onFetch_;         // guarded by mutex_
  std::function<void(const CloudRecord&)> onSave_;              // guarded by mutex_
};

}  // namespace vexo::test

// The library cloud sync against a store held in memory: the run's steps,
// its retries, limits and messages.
#include "library/sync/LibraryCloud.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "kit/MemoryCloudStore.h"
#include "kit/MemorySecretStore.h"
#include "kit/RawServer.h"
#include "kit/TempDir.h"
#include "library/package/LibraryArchive.h"
#include "library/sync/LibraryCloudFixture.h"
#include "library/SelectionFiles.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::MemoryCloudStore;
using test::MemoryDevice;
using Call = MemoryCloudStore::Call;
using Kind = LibraryCloud::Kind;

const std::string kSelection = "rime-jit-selected-luna.tsv";
const std::string kLearned = "Learned/mac/luna_pinyin.userdb.txt";

std::string message(std::string_view key, std::string_view english) {
  return localizedString(key, english);
}

class LibraryCloudTest : public ::testing::Test {
 protected:
  LibraryCloudTest()
      : tmpdir_("TMPDIR", (temp_ / "tmp").string()),
        store_(std::make_shared<MemoryCloudStore>(temp_ / "downloads")),
        defaults_(makeMemoryUserDefaults()),
        cloud_(std::make_unique<LibraryCloud>(LibraryCloud::Environment{defaults_, store_})) {
    fs::create_directories(temp_ / "tmp");
  }

  void sync(Kind kind, MemoryDevice& device, std::span<const LibraryResolution> resolutions = {},
            std::stop_token stop = {}) {
    cloud_->sync(kind, storage_, resolutions, device.operations(), stop);
  }

  // The files of the revision on the server.
  FilesMap serverFiles(Kind kind) {
    auto stored = store_->stored(LibraryCloud::recordName(kind));
    if (!stored) return {};
    return library::LibraryArchive::decode(stored->assets.at("payload"), LibraryCloud::limit(kind));
  }

  // The cache and base fingerprints a run leaves in the storage folder and
  // the defaults.
  std::vector<fs::path> cacheFiles() const {
    std::vector<fs::path> found;
    if (!fs::exists(storage_)) return found;
    for (const auto& entry : fs::directory_iterator(storage_)) {
      if (entry.path().extension() == ".rimelibrary") found.push_back(entry.path());
    }
    return found;
  }
  // Leftover temporary payload files.
  std::size_t temporaryFiles() const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp_ / "tmp")) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }

  // Another device's revision of `files`, saved directly into the store.
  std::string putRevision(Kind kind, const FilesMap& files,
                          std::optional<std::int64_t> format = 1, bool withDigest = true) {
    std::string package = library::LibraryArchive::encode(files, true, LibraryCloud::limit(kind));
    CloudRecord record(std::string(LibraryCloud::kRecordType), LibraryCloud::recordName(kind));
    if (format) record.set("format", *format);
    if (withDigest) record.set("digest", sha256Hex(package));
    return store_->put(record, {{"payload", package}});
  }

  test::TempDir temp_;
  test::ScopedEnv tmpdir_;
  fs::path storage_ = temp_ / "storage";
  std::shared_ptr<MemoryCloudStore> store_;
  std::shared_ptr<UserDefaults> defaults_;
  std::unique_ptr<LibraryCloud> cloud_;
};

TEST_F(LibraryCloudTest, FirstRunUploadsEvenAnEmptyLibraryAsANewRecord) {
  for (Kind kind : {Kind::learned, Kind::wordTables}) {
    SCOPED_TRACE(std::string(LibraryCloud::name(kind)));
    MemoryDevice device;
    sync(kind, device);

    auto stored = store_->stored(LibraryCloud::recordName(kind));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->record.recordType(), "RimeLibrary");
    EXPECT_EQ(stored->record.recordName(),
              kind == Kind::learned ? "rime-learned-v1" : "rime-wordTables-v1");
    EXPECT_EQ(std::get<std::int64_t>(*stored->record.field("format")), 1);
    EXPECT_EQ(std::get<std::string>(*stored->record.field("digest")),
              sha256Hex(stored->assets.at("payload")));
    EXPECT_TRUE(serverFiles(kind).empty());
    const std::string name(LibraryCloud::name(kind));
    EXPECT_TRUE(defaults_->doubleValue("cloud-attempt-" + name));
    EXPECT_TRUE(defaults_->doubleValue("cloud-success-" + name));
  }
  // One cache per kind, holding the revision's exact bytes, for the user only.
  ASSERT_EQ(cacheFiles().size(), 2u);
  for (const fs::path& cache : cacheFiles()) {
    struct stat info {};
    ASSERT_EQ(::stat(cache.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(temporaryFiles(), 0u);
  EXPECT_TRUE(cloud_->active().empty());
}

TEST_F(LibraryCloudTest, CacheAndBaseAreNamedAfterUserKindAndStorage) {
  MemoryDevice device;
  sync(Kind::learned, device);
  const std::string key = "cloud-library-" + sha256Hex("_memory-user|learned|" + storage_.string());
  EXPECT_TRUE(fs::exists(storage_ / (key + ".rimelibrary")));
  EXPECT_TRUE(defaults_->stringMap(key));

  // Another user of the same store and folder has a base of its own.
  store_->setUserRecordName("_other-user");
  sync(Kind::learned, device);
  EXPECT_EQ(cacheFiles().size(), 2u);
}

TEST_F(LibraryCloudTest, SwitchedOffReturnsAtOnceAndTouchesNothing) {
  for (nlohmann::json off : {nlohmann::json(false), nlohmann::json(0)}) {
    defaults_->setValue(LibraryCloud::kEnabledKey, off);
    EXPECT_FALSE(cloud_->isEnabled());
    MemoryDevice device;
    sync(Kind::learned, device);
    EXPECT_FALSE(defaults_->contains("cloud-attempt-learned"));
    EXPECT_EQ(store_->calls(Call::kAccountStatus), 0);
    EXPECT_EQ(device.snapshots, 0);
  }
}

TEST_F(LibraryCloudTest, SwitchReadsAsThePlatformReadsATruthValue) {
  const std::pair<std::optional<nlohmann::json>, bool> cases[] = {
      {std::nullopt, true},       {nlohmann::json(true), true}, {nlohmann::json(false), false},
      {nlohmann::json(0), false}, {nlohmann::json(1), true},    {nlohmann::json(2), true},
      {nlohmann::json(0.0), false}, {nlohmann::json("YES"), true}, {nlohmann::json("no"), false},
      {nlohmann::json("0"), false}, {nlohmann::json(" 1"), true}, {nlohmann::json(""), false},
      {nlohmann::json::array(), false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value->dump() : "absent");
    if (value) {
      defaults_->setValue(LibraryCloud::kEnabledKey, *value);
    } else {
      defaults_->remove(LibraryCloud::kEnabledKey);
    }
    EXPECT_EQ(cloud_->isEnabled(), expected);
  }
}

TEST(LibraryCloudConfigurationTest, ContainerIdentifierFallsBackToTheBuildDefault) {
  using Values = BundleInfo::Values;
  EXPECT_EQ(LibraryCloud::containerIdentifier(BundleInfo::fromValues(Values{})),
            "iCloud.com.vexoinput.companion");
  EXPECT_EQ(LibraryCloud::containerIdentifier(
                BundleInfo::fromValues(Values{{"VexoICloudContainer", std::string(" \n\t ")}})),
            "iCloud.com.vexoinput.companion");
  EXPECT_EQ(LibraryCloud::containerIdentifier(
                BundleInfo::fromValues(Values{{"VexoICloudContainer", std::int64_t{7}}})),
            "iCloud.com.vexoinput.companion");
  EXPECT_EQ(LibraryCloud::containerIdentifier(
                BundleInfo::fromValues(Values{{"VexoICloudContainer", std::string(" vexo.team\n")}})),
            "vexo.team");
}

// The keyring the runs read, for the life of a test.
struct StandardSecrets {
  StandardSecrets() { SecretStore::setStandard(store); }
  ~StandardSecrets() { SecretStore::setStandard(nullptr); }
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
};

TEST(LibraryCloudConfigurationTest, WithoutAnAddressNothingRunsAndTheUserIsToldToEnterOne) {
  test::TempDir temp;
  StandardSecrets secrets;
  auto defaults = makeMemoryUserDefaults();
  LibraryCloud cloud(LibraryCloud::Environment{defaults, nullptr});
  for (const std::optional<std::string>& address : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    SCOPED_TRACE(address.value_or("absent"));
    if (address) defaults->setString(LibraryCloud::kAddressKey, *address);
    EXPECT_FALSE(cloud.hasCloudKitEntitlements());
    MemoryDevice device;
    try {
      cloud.sync(Kind::wordTables, temp / "storage", {}, device.operations());
      FAIL() << "no store configured";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), message("webdavAddressMissing",
                                         "Enter your WebDAV address under Sync to start syncing."));
    }
    // Not an attempt: nothing read, written or asked for.
    EXPECT_FALSE(defaults->contains("cloud-attempt-wordTables"));
    EXPECT_FALSE(fs::exists(temp / "storage"));
    EXPECT_EQ(device.snapshots, 0);
    EXPECT_TRUE(secrets.store->reads().empty());
    EXPECT_TRUE(cloud.active().empty());
  }

  defaults->setString(LibraryCloud::kAddressKey, "https://dav.example/remote.php/dav/files/me/");
  EXPECT_TRUE(cloud.hasCloudKitEntitlements());
}

TEST(LibraryCloudConfigurationTest, AKeyringThatCannotGiveThePasswordIsSaidAndNothingIsSent) {
  test::TempDir temp;
  StandardSecrets secrets;
  std::mutex mutex;
  std::vector<std::string> heads;
  test::RawServer server([&](int fd, const std::atomic<bool>& stopping) {
    std::string head;
    if (!test::readHead(fd, stopping, &head)) return;
    std::lock_guard lock(mutex);
    heads.push_back(head);
  });
  auto defaults = makeMemoryUserDefaults();
  defaults->setString(LibraryCloud::kAddressKey, server.url("/dav/"));
  defaults->setString(LibraryCloud::kUserKey, "alice");
  LibraryCloud cloud(LibraryCloud::Environment{defaults, nullptr});
  const std::string locked = message("webdavKeyringLocked",
                                     "The keyring holding the WebDAV password is locked. Unlock it to sync.");
  const std::string away = message("webdavKeyringUnavailable",
                                   "No keyring answered, so the WebDAV password cannot be read. Start your "
                                   "desktop's keyring (Secret Service) to sync.");
  const std::pair<SecretStore::Status, std::string> cases[] = {
      {SecretStore::kInteractionNotAllowed, locked},
      {SecretStore::kNotAvailable, away},
      {SecretStore::kInternalError, away},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    secrets.store->failWith(status);
    MemoryDevice device;
    try {
      cloud.sync(Kind::learned, temp / "storage", {}, device.operations());
      FAIL() << "synced without a password";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), expected);
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(device.snapshots, 0);
  }

  // No item at all is no password: the server is asked, and its answer says
  // whether it needs one.
  secrets.store->failWith(SecretStore::kSuccess);
  MemoryDevice device;
  EXPECT_THROW(cloud.sync(Kind::learned, temp / "storage", {}, device.operations()), CloudError);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(heads.empty());
  // "alice:" in base64.
  EXPECT_NE(heads[0].find("Authorization: Basic YWxpY2U6\r\n"), std::string::npos) << heads[0];
}

TEST(LibraryCloudConfigurationTest, PasswordIsTheWebDavItemOfTheBundle) {
  SecretQuery query = LibraryCloud::passwordQuery();
  EXPECT_EQ(query.account, "webdav");
  EXPECT_FALSE(query.service.empty());
}

TEST_F(LibraryCloudTest, AccountTheStoreRefusesIsSignIn) {
  store_->setAccountStatus(CloudAccountStatus::kNoAccount);
  MemoryDevice device;
  try {
    sync(Kind::learned, device);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(),
              message("signInToSync", "Sign in to iCloud in Settings to sync this library."));
  }
  EXPECT_EQ(device.snapshots, 0);
  EXPECT_FALSE(fs::exists(storage_));
}

TEST_F(LibraryCloudTest, SecondRunOfTheSameKindAndFolderIsRefusedWhileTheOtherKindRuns) {
  store_->blockNextFetches(1);
  MemoryDevice first;
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    cloud_->sync(Kind::learned, storage_, {}, first.operations(), stop.get_token());
  });
  ASSERT_TRUE(store_->waitForBlockedFetch(std::chrono::seconds(10)));
  EXPECT_EQ(cloud_->active(), std::set<std::string>{"learned|" + storage_.string()});

  MemoryDevice second;
  try {
    // The same folder spelled with a trailing slash is the same run.
    cloud_->sync(Kind::learned, storage_.string() + "/", {}, second.operations());
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), message("icloudSyncIsAlreadyRunning", "iCloud sync is already running."));
  }
  // The other kind, with its own folder, runs meanwhile.
  MemoryDevice other;
  cloud_->sync(Kind::wordTables, temp_ / "resources", {}, other.operations());

  // Cancelling the blocked fetch ends the first run with the store's
  // cancellation, leaving no base behind.
  stop.request_stop();
  try {
    running.get();
    FAIL();
  } catch (const CloudError& error) {
    EXPECT_EQ(error.code(), CloudError::kOperationCancelled);
  }
  EXPECT_TRUE(cloud_->active().empty());
  EXPECT_TRUE(cacheFiles().empty());
  EXPECT_EQ(first.snapshots, 0);
}

TEST_F(LibraryCloudTest, StopRequestedBeforeTheRunIsCancelled) {
  std::stop_source stop;
  stop.request_stop();
  MemoryDevice device;
  // Stopped at the first call to the store, as a cancellation.
  try {
    sync(Kind::learned, device, {}, stop.get_token());
    FAIL();
  } catch (const CloudError& error) {
    EXPECT_EQ(error.code(), CloudError::kOperationCancelled);
  }
  EXPECT_EQ(store_->calls(Call::kMetadataFetch), 0);
  EXPECT_FALSE(fs::exists(storage_));
  EXPECT_TRUE(cloud_->active().empty());
  EXPECT_THROW(cloud_->fetch("rime-learned-v1", true, stop.get_token()), Cancelled);
}

TEST_F(LibraryCloudTest, LockedStorageIsAlreadyRunningOnThisDevice) {
  fs::create_directories(storage_);
  std::optional<file::FileLock> held = file::FileLock::tryLock(storage_);
  ASSERT_TRUE(held);
  MemoryDevice device;
  try {
    sync(Kind::learned, device);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), message("icloudSyncIsAlreadyRunningOnThisDevice",
                                       "iCloud sync is already running on this device."));
  }
  EXPECT_TRUE(defaults_->contains("cloud-attempt-learned"));
  EXPECT_EQ(store_->calls(Call::kMetadataFetch), 0);
  held.reset();
  sync(Kind::learned, device);
}

TEST_F(LibraryCloudTest, StorageThatCannotBeOpenedIsNotAnotherRun) {
  test::TempDir other;
  other.write("storage", "a file");
  MemoryDevice device;
  try {
    cloud_->sync(Kind::learned, other / "storage", {}, device.operations());
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(),
              message("cannotOpenICloudSyncStorage", "Cannot open iCloud sync storage."));
  }
  EXPECT_EQ(store_->calls(Call::kMetadataFetch), 0);
}

TEST_F(LibraryCloudTest, UnreadableFormatIsRefusedAndChangesNothing) {
  const std::optional<std::int64_t> formats[] = {0, 2, std::nullopt};
  for (const auto& format : formats) {
    SCOPED_TRACE(format ? std::to_string(*format) : "absent");
    std::string tag = putRevision(Kind::learned, {}, format);
    MemoryDevice device;
    device.files[kLearned] = {test::learnedSnapshot("luna_pinyin", {{"ni", "你"}}), false};
    try {
      sync(Kind::learned, device);
      FAIL();
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), message("updateToSyncLibrary",
                                         "Update Little Vexoling to sync this iCloud library."));
    }
    EXPECT_EQ(store_->stored("rime-learned-v1")->record.changeTag(), tag);
    EXPECT_EQ(device.applications, 0);
    EXPECT_TRUE(cacheFiles().empty());
  }
  // A format written as text is refused too.
  CloudRecord record(std::string(LibraryCloud::kRecordType), "rime-learned-v1");
  record.set("format", std::string("1"));
  store_->put(record, {{"payload", "x"}});
  MemoryDevice device;
  EXPECT_THROW(sync(Kind::learned, device), AppError);
}

TEST_F(LibraryCloudTest, RevisionWithoutDigestIsAnIncompleteDownload) {
  MemoryDevice device;
  sync(Kind::learned, device);  // a cache exists now
  putRevision(Kind::learned, {}, 1, /*withDigest=*/false);
  try {
    sync(Kind::learned, device);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), message("theICloudLibraryDownloadIsIncomplete",
                                       "The iCloud library download is incomplete."));
  }
  EXPECT_EQ(store_->calls(Call::kWholeFetch), 1);
}

TEST_F(LibraryCloudTest, NothingChangedSkipsValidateUploadAndApplyButRecordsSuccess) {
  MemoryDevice device;
  device.files[kLearned] = {test::learnedSnapshot("luna_pinyin", {{"ni", "你"}}), false};
  sync(Kind::learned, device);
  ASSERT_EQ(store_->calls(Call::kSave), 1);
  defaults_->remove("cloud-success-learned");
  const fs::path cache = cacheFiles().at(0);
  fs::remove(cache);
  // Without the cache the revision is downloaded once, then served from it.
  for (int run = 0; run < 2; ++run) {
    device.validations = device.applications = 0;
    sync(Kind::learned, device);
    EXPECT_EQ(device.validations, 0);
    EXPECT_EQ(device.applications, 0);
    EXPECT_EQ(store_->calls(Call::kSave), 1);
    EXPECT_TRUE(defaults_->contains("cloud-success-learned"));
    EXPECT_EQ(test::readAll(cache), store_->stored("rime-learned-v1")->assets.at("payload"));
  }
  EXPECT_EQ(store_->calls(Call::kWholeFetch), 1);
}

TEST_F(LibraryCloudTest, TwoDevicesMergeLearnedWordsAndSelections) {
  MemoryDevice a, b;
  a.files[kLearned] = {test::learnedSnapshot("luna_pinyin", {{"ni", "你"}}), false};
  a.files[kSelection] = {"ni\t你\n", false};
  b.files[kLearned] = {test::learnedSnapshot("luna_pinyin", {{"hao", "好"}}), false};
  b.files[kSelection] = {"hao\t好\n", false};
  LibraryCloud deviceB(LibraryCloud::Environment{makeMemoryUserDefaults(), store_});

  sync(Kind::learned, a);
  deviceB.sync(Kind::learned, temp_ / "b", {}, b.operations());
  sync(Kind::learned, a);

  for (MemoryDevice* device : {&a, &b}) {
    EXPECT_EQ(test::wordsOf(device->files.at(kLearned).data), (std::set<std::string>{"你", "好"}));
    EXPECT_EQ(*library::parseSelectionSet(&device->files.at(kSelection)),
              (library::SelectionSet{"hao\t好", "ni\t你"}));
  }
  EXPECT_EQ(serverFiles(Kind::learned).size(), 2u);
}

// Devices A and B both hold one synced YAML file, then edit it apart.
class LibraryCloudConflictTest : public LibraryCloudTest {
 protected:
  static constexpr std::string_view kBase = "a: 1\nb: 2\nc: 3\n";

  void SetUp() override {
    a_.files["custom.yaml"] = {std::string(kBase), false};
    sync(Kind::wordTables, a_);
    b_.files = a_.files;
    deviceB_.sync(Kind::wordTables, temp_ / "b", {}, b_.operations());
  }

  // A edits its file to `local`; B edits to `shared` and syncs.
  void diverge(std::string local, std::string shared) {
    a_.files["custom.yaml"].data = std::move(local);
    b_.files["custom.yaml"].data = std::move(shared);
    deviceB_.sync(Kind::wordTables, temp_ / "b", {}, b_.operations());
  }

  LibraryConflict conflict() {
    try {
      sync(Kind::wordTables, a_);
    } catch (const LibraryConflict& conflict) {
      return conflict;
    }
    ADD_FAILURE() << "no conflict";
    return LibraryConflict("", std::nullopt, std::nullopt);
  }

  // Both edit the first line; A answers the conflict with `useLocal`.
  void resolve(bool useLocal) {
    const std::string local = "a: local\nb: 2\nc: 3\n";
    const std::string shared = "a: shared\nb: 2\nc: 3\n";
    diverge(local, shared);
    const LibraryConflict found = conflict();
    EXPECT_EQ(found.path(), "custom.yaml");
    EXPECT_EQ(found.local(), library::fingerprint(local, false));
    EXPECT_EQ(found.shared(), library::fingerprint(shared, false));
    EXPECT_EQ(a_.files.at("custom.yaml").data, local);
    EXPECT_EQ(serverFiles(Kind::wordTables).at("custom.yaml").data, shared);

    // An answer for another pair of contents does not apply.
    const LibraryResolution stale{LibraryConflict("custom.yaml", found.local(), std::nullopt), true};
    EXPECT_THROW(sync(Kind::wordTables, a_, std::span(&stale, 1)), LibraryConflict);

    const LibraryResolution resolution{found, useLocal};
    sync(Kind::wordTables, a_, std::span(&resolution, 1));
    const std::string chosen = useLocal ? local : shared;
    EXPECT_EQ(a_.files.at("custom.yaml").data, chosen);
    EXPECT_EQ(serverFiles(Kind::wordTables).at("custom.yaml").data, chosen);
    deviceB_.sync(Kind::wordTables, temp_ / "b", {}, b_.operations());
    EXPECT_EQ(b_.files.at("custom.yaml").data, chosen);
  }

  MemoryDevice a_, b_;
  LibraryCloud deviceB_{LibraryCloud::Environment{makeMemoryUserDefaults(), store_}};
};

TEST_F(LibraryCloudConflictTest, ResolvedKeepingTheSharedVersion) { resolve(false); }

TEST_F(LibraryCloudConflictTest, ResolvedKeepingTheLocalVersion) { resolve(true); }

TEST_F(LibraryCloudConflictTest, LineMergeTheKindRefusesIsReportedAsItsConflict) {
  // Changes to different lines merge by lines against the cached base...
  diverge("a: 9\nb: 2\nc: 3\n", "a: 1\nb: 2\nc: 9\n");
  // ...and when the kind refuses the result, the user chooses a side.
  a_.onValidate = [](const FilesMap&) { throw AppError("refused"); };
  const LibraryConflict found = conflict();
  EXPECT_EQ(found.path(), "custom.yaml");
  a_.onValidate = nullptr;
  sync(Kind::wordTables, a_);
  EXPECT_EQ(a_.files.at("custom.yaml").data, "a: 9\nb: 2\nc: 9\n");
}

TEST_F(LibraryCloudConflictTest, DamagedBaseCacheMeansNoBaseContents) {
  // Edits of different lines merge only with the base version at hand:
  // a cache that is missing, damaged, cut short or over the bound gives a
  // conflict instead, never a crash or a guess.
  const fs::path cache = cacheFiles().at(0);
  const std::string good = test::readAll(cache);
  diverge("a: 9\nb: 2\nc: 3\n", "a: 1\nb: 2\nc: 9\n");

  const std::function<void()> damage[] = {
      [&] { fs::remove(cache); },
      [&] { file::writeFileAtomically(cache, "not a package"); },
      [&] { file::writeFileAtomically(cache, good.substr(0, good.size() / 2)); },
      [&] { fs::resize_file(cache, LibraryCloud::kRevisionLimit + 1); },
  };
  for (const auto& apply : damage) {
    file::writeFileAtomically(cache, good);
    apply();
    EXPECT_THROW(sync(Kind::wordTables, a_), LibraryConflict);
  }
  file::writeFileAtomically(cache, good);
  sync(Kind::wordTables, a_);
  EXPECT_EQ(a_.files.at("custom.yaml").data, "a: 9\nb: 2\nc: 9\n");
}

TEST_F(LibraryCloudTest, RefusedSaveRetriesWithANewSnapshotUpToThreeAttempts) {
  MemoryDevice device;
  device.files[kSelection] = {"ni\t你\n", false};
  store_->rejectNextSaves(CloudError(CloudError::kServerRecordChanged, "changed"), 2);
  sync(Kind::wordTables, device);
  EXPECT_EQ(store_->calls(Call::kMetadataFetch), 3);
  EXPECT_EQ(device.snapshots, 3);
  EXPECT_EQ(serverFiles(Kind::wordTables).size(), 1u);

  // The third refusal is the store's error, and the base stays as it was.
  const std::string base = test::readAll(cacheFiles().at(0));
  device.files[kSelection].data = "ni\t你\nhao\t好\n";
  store_->rejectNextSaves(CloudError(CloudError::kServerRecordChanged, "changed"), 3);
  try {
    sync(Kind::wordTables, device);
    FAIL();
  } catch (const CloudError& error) {
    EXPECT_EQ(error.code(), CloudError::kServerRecordChanged);
  }
  EXPECT_EQ(device.snapshots, 6);
  EXPECT_EQ(test::readAll(cacheFiles().at(0)), base);
  EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(LibraryCloudTest, AnotherDeviceSavingMidRunIsMergedOnTheNextAttempt) {
  MemoryDevice a, b;
  a.files[kSelection] = {"ni\t你\n", false};
  b.files[kSelection] = {"hao\t好\n", false};
  LibraryCloud deviceB(LibraryCloud::Environment{makeMemoryUserDefaults(), store_});
  bool once = true;
  a.onValidate = [&](const FilesMap&) {
    if (std::exchange(once, false)) deviceB.sync(Kind::wordTables, temp_ / "b", {}, b.operations());
  };
  sync(Kind::wordTables, a);
  EXPECT_EQ(a.snapshots, 2);
  EXPECT_EQ(*library::parseSelectionSet(&serverFiles(Kind::wordTables).at(kSelection)),
            (library::SelectionSet{"hao\t好", "ni\t你"}));
  EXPECT_EQ(a.files.at(kSelection).data, "ni\t你\nhao\t好\n");
}

// Some servers serve a record cut short while another device writes it in
// place; the store reports such a read as the record changing.
TEST_F(LibraryCloudTest, ARecordReadWhileAnotherDeviceSavesItIsReadAgain) {
  putRevision(Kind::wordTables, {{kSelection, {"ni\t你\n", false}}});
  const CloudError beingSaved(CloudError::kServerRecordChanged, "cut short",
                              CloudError::Reason::kRecordChanged);
  for (Call call : {Call::kMetadataFetch, Call::kWholeFetch}) {
    SCOPED_TRACE(call == Call::kMetadataFetch ? "metadata" : "whole");
    const int before = store_->calls(Call::kMetadataFetch);
    store_->failNext(call, beingSaved, 2);
    MemoryDevice device;
    cloud_->sync(Kind::wordTables, temp_ / (call == Call::kMetadataFetch ? "one" : "two"), {},
                 device.operations());
    EXPECT_EQ(device.files.at(kSelection).data, "ni\t你\n");
    EXPECT_EQ(store_->calls(Call::kMetadataFetch) - before, 3);
  }
  // Within the run's three attempts, then the run says so.
  store_->failNext(Call::kMetadataFetch, beingSaved, 3);
  MemoryDevice device;
  try {
    cloud_->sync(Kind::wordTables, temp_ / "three", {}, device.operations());
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), message("theICloudLibraryChangedTrySyncingAgain",
                                       "The iCloud library changed. Try syncing again."));
  }
}

TEST_F(LibraryCloudTest, DownloadThatChangesThreeTimesIsChanged) {
  putRevision(Kind::wordTables, {{kSelection, {"ni\t你\n", false}}});
  // Another device saves between every metadata fetch and download.
  store_->onFetch([&](std::string_view, bool metadataOnly) {
    if (!metadataOnly) putRevision(Kind::wordTables, {{kSelection, {"ni\t你\n", false}}});
  });
  MemoryDevice device;
  try {
    sync(Kind::wordTables, device);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), message("theICloudLibraryChangedTrySyncingAgain",
                                       "The iCloud library changed. Try syncing again."));
  }
  EXPECT_EQ(store_->calls(Call::kWholeFetch), 3);
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(LibraryCloudTest, ChangedDownloadsAndARefusedSaveShareOneCounter) {
  putRevision(Kind::wordTables, {});
  int downloads = 0;
  store_->onFetch([&](std::string_view, bool metadataOnly) {
    if (!metadataOnly && ++downloads <= 2) putRevision(Kind::wordTables, {});
  });
  store_->rejectNextSaves(CloudError(CloudError::kServerRecordChanged, "changed"), 1);
  MemoryDevice device;
  device.files[kSelection] = {"ni\t你\n", false};
  try {
    sync(Kind::wordTables, device);
    FAIL();
  } catch (const CloudError& error) {
    EXPECT_EQ(error.code(), CloudError::kServerRecordChanged);
  }
  EXPECT_EQ(store_->calls(Call::kMetadataFetch), 3);
}

TEST_F(LibraryCloudTest, RecordDeletedBeforeTheDownloadIsUploadedAnew) {
  putRevision(Kind::wordTables, {{kSelection, {"ni\t你\n", false}}});
  bool once = true;
  store_->onFetch([&](std::string_view name, bool metadataOnly) {
    if (!metadataOnly && std::exchange(once, false)) store_->remove(name);
  });
  MemoryDevice device;
  device.files[kSelection] = {"hao\t好\n", false};
  sync(Kind::wordTables, device);
  EXPECT_EQ(serverFiles(Kind::wordTables).at(kSelection).data, "hao\t好\n");
}

TEST_F(LibraryCloudTest, UnconfirmedSaveFailsLeavingNoFileAndTheBase) {
  MemoryDevice device;
  sync(Kind::learned, device);
  const std::string base = test::readAll(cacheFiles().at(0));
  device.files[kLearned] = {test::learnedSnapshot("luna_pinyin", {{"ni", "你"}}), false};
  store_->omitNextSaveResults(1);
  try {
    sync(Kind::learned, device);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(),
              message("icloudDidNotConfirmThisRevision", "iCloud did not confirm this revision."));
  }
  EXPECT_EQ(store_->calls(Call::kSave), 2);
  EXPECT_EQ(temporaryFiles(), 0u);
  EXPECT_EQ(test::readAll(cacheFiles().at(0)), base);
}

TEST_F(LibraryCloudTest, LocalFilesChangingUnderTheRunRetryThenFail) {
  putRevision(Kind::learned, {{kLearned, {test::learnedSnapshot("luna_pinyin", {{"hao", "好"}}), false}}});
  MemoryDevice device;
  device.files[kLearned] = {test::learnedSnapshot("luna_pinyin", {{"ni", "你"}}), false};
  int typed = 0;
  // The user types between every snapshot and its write.
  device.beforeApply = [&] {
    device.files[kLearned].data = test::learnedSnapshot("luna_pinyin", {{"ni", "你"}, {"x" + std::to_string(++typed), "字"}});
  };
  EXPECT_THROW(sync(Kind::learned, device), LearnedSnapshotChanged);
  EXPECT_EQ(device.applications, 3);
  EXPECT_TRUE(cacheFiles().empty());

  // Typing once: the next attempt merges the new word and writes.
  device.files[kLearned].data = test::learnedSnapshot("luna_pinyin", {{"ni", "你"}});
  int changes = 0;
  device.beforeApply = [&] {
    if (++changes == 1) device.files[kLearned].data = test::learnedSnapshot("luna_pinyin", {{"ni", "你"}, {"ta", "他"}});
  };
  sync(Kind::learned, device);
  // What the failed run saved on the server stays there: its words too.
  EXPECT_EQ(test::wordsOf(device.files.at(kLearned).data),
            (std::set<std::string>{"你", "他", "好", "字"}));
}

TEST_F(LibraryCloudTest, MergedFilesAtTheKindsLimit) {
  // The limit counts the bytes of every file of the kind; a resource file
  // keeps the test quick (learned files get a content check per byte).
  MemoryDevice device;
  const std::size_t half = LibraryCloud::limit(Kind::learned) / 2;
  device.files["a.bin"] = {std::string(half, '#'), false};
  device.files["b.bin"] = {std::string(LibraryCloud::limit(Kind::learned) - half, '#'), false};
  // Exactly the limit passes the kind's check; the package of those files is
  // then over the package limit of the same size.
  try {
    sync(Kind::learned, device);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), message("thisLibraryPackageExceedsItsSizeLimit",
                                       "This library package exceeds its size limit."));
  }
  device.files["b.bin"].data += '#';
  try {
    sync(Kind::learned, device);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(),
              message("keyboardSyncSizeLimit",
                      "The learned dictionary is too large for keyboard iCloud sync. Use server "
                      "sync or export unused words."));
  }
  EXPECT_EQ(store_->calls(Call::kSave), 0);
}

TEST_F(LibraryCloudTest, DownloadIsReadUpToTheRevisionBoundAndNoFurther) {
  // Learned packages are bounded by the kind's 8 MiB: a revision of exactly
  // that many bytes is read (and then fails as no package), one byte more is
  // the package's size error.
  for (std::uint64_t size : {LibraryCloud::limit(Kind::learned), LibraryCloud::limit(Kind::learned) + 1}) {
    SCOPED_TRACE(size);
    const std::string package(size, 'x');
    CloudRecord record(std::string(LibraryCloud::kRecordType), "rime-learned-v1");
    record.set("format", std::int64_t{1});
    record.set("digest", sha256Hex(package));
    store_->put(record, {{"payload", package}});
    MemoryDevice device;
    try {
      sync(Kind::learned, device);
      FAIL();
    } catch (const std::exception& error) {
      const bool sizeError =
          std::string(error.what()) == message("thisLibraryPackageExceedsItsSizeLimit",
                                               "This library package exceeds its size limit.");
      EXPECT_EQ(sizeError, size > LibraryCloud::limit(Kind::learned)) << error.what();
    }
    EXPECT_EQ(temporaryFiles(), 0u);
  }
}

TEST_F(LibraryCloudTest, PackageOfExactlyTheRevisionLimitIsUploaded) {
  // Random bytes do not compress, so the package is the bare list: its
  // size follows the file's size one for one.
  std::string data(LibraryCloud::kRevisionLimit - 4096, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (char& byte : data) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    byte = static_cast<char>(state);
  }
  FilesMap files{{"big.bin", {data, false}}};
  const std::size_t first =
      library::LibraryArchive::encode(files, true, LibraryCloud::limit(Kind::wordTables)).size();
  files["big.bin"].data.resize(data.size() + (LibraryCloud::kRevisionLimit - first), 'z');

  MemoryDevice device;
  device.files = files;
  sync(Kind::wordTables, device);
  EXPECT_EQ(store_->stored("rime-wordTables-v1")->assets.at("payload").size(), LibraryCloud::kRevisionLimit);

  device.files["big.bin"].data += 'z';
  try {
    sync(Kind::wordTables, device);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), message("cloudRevisionSizeLimit",
                                       "This library is too large for one iCloud revision. Export "
                                       "or remove unused resources."));
  }
}

}  // namespace
}  // namespace vexo

#include "platform/net/WebDavCloudStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Digest.h"
#include "kit/ApacheDavServer.h"
#include "kit/LoopbackDavServer.h"
#include "kit/MemoryCloudStore.h"
#include "kit/RawServer.h"
#include "kit/TempDir.h"
#include "platform/net/CloudRecordFormat.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using test::ApacheDavServer;
using test::LoopbackDavServer;
using test::MemoryCloudStore;
using test::RawServer;
using test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kContainer = "iCloud.com.vexoinput.test";
constexpr const char* kName = "rime-learned-v1";
constexpr std::uint64_t kNoLimit = 1 << 30;

// The CloudError code `call` throws; a test failure when it returns.
int errorCode(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no CloudError";
  } catch (const CloudError& error) {
    return error.code();
  }
  return 0;
}

std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const CloudError& error) {
    return error.what();
  }
  return "";
}

// The saved record of a save's result (a copy: the result is a temporary).
CloudRecord savedRecord(const std::optional<CloudSaveResult>& result) {
  if (!result) throw std::runtime_error("the save reported no result");
  if (const auto* error = std::get_if<CloudError>(&*result)) {
    throw std::runtime_error(std::string("the save failed: ") + error->what());
  }
  return std::get<CloudRecord>(*result);
}

int saveErrorCode(const std::optional<CloudSaveResult>& result) {
  if (!result || !std::holds_alternative<CloudError>(*result)) return 0;
  return std::get<CloudError>(*result).code();
}

std::string text(const CloudRecord& record, const std::string& key) {
  const CloudValue* value = record.field(key);
  return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : "";
}

std::optional<std::int64_t> integer(const CloudRecord& record, const std::string& key) {
  const CloudValue* value = record.field(key);
  if (!value || !std::holds_alternative<std::int64_t>(*value)) return std::nullopt;
  return std::get<std::int64_t>(*value);
}

const CloudAsset* asset(const CloudRecord& record, const std::string& key) {
  const CloudValue* value = record.field(key);
  return value ? std::get_if<CloudAsset>(value) : nullptr;
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    files.push_back(entry.path());
  }
  return files;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

WebDavCloudStore::Configuration configuration(std::string address, std::string user,
                                              std::string password,
                                              std::filesystem::path temporaryFolder) {
  return {std::move(address), std::move(user), std::move(password), kContainer,
          std::move(temporaryFolder)};
}

// --- What every store does, the memory store and the real one alike. ---

enum class Kind { kMemory, kWebDav };

class CloudStoreContract : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kMemory) {
      memory_ = std::make_shared<MemoryCloudStore>(downloads());
      return;
    }
    if (auto reason = ApacheDavServer::unavailableReason()) GTEST_SKIP() << *reason;
    server_ = std::make_unique<ApacheDavServer>();
  }

  std::filesystem::path downloads() const { return temp_ / "private"; }

  // One device: the memory store is the server itself; a WebDAV device is
  // a store of its own on the one server.
  std::shared_ptr<CloudStore> device() {
    if (memory_) return memory_;
    return std::make_shared<WebDavCloudStore>(
        configuration(server_->baseUrl(), server_->user(), server_->password(), downloads()));
  }

  // A library record as the sync makes it, its payload in a file of ours.
  CloudRecord library(CloudRecord record, const std::string& payload) {
    std::filesystem::path file = temp_.write("payload-" + std::to_string(++payloads_), payload);
    record.set("format", std::int64_t{1});
    record.set("digest", sha256Hex(payload));
    record.set("payload", CloudAsset{file});
    return record;
  }
  CloudRecord library(const std::string& payload) {
    return library(CloudRecord("RimeLibrary", kName), payload);
  }

  TempDir temp_;
  std::shared_ptr<MemoryCloudStore> memory_;
  std::unique_ptr<ApacheDavServer> server_;
  int payloads_ = 0;
};

TEST_P(CloudStoreContract, AMissingRecordIsNoRecord) {
  auto store = device();
  EXPECT_FALSE(store->fetch(kName, true, kNoLimit).has_value());
  EXPECT_FALSE(store->fetch(kName, false, kNoLimit).has_value());
}

TEST_P(CloudStoreContract, ASavedRecordReadsBackWholeAndAsMetadataWithOneTag) {
  auto store = device();
  const std::string payload = std::string("RIMELIB2\0\x01\xff", 11) + std::string(70000, 'x');
  const CloudRecord saved = savedRecord(store->save(library(payload)));

  std::optional<CloudRecord> whole = store->fetch(kName, false, kNoLimit);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->recordType(), "RimeLibrary");
  EXPECT_EQ(whole->recordName(), kName);
  EXPECT_EQ(integer(*whole, "format"), 1);
  EXPECT_EQ(text(*whole, "digest"), sha256Hex(payload));
  ASSERT_NE(asset(*whole, "payload"), nullptr);
  EXPECT_EQ(test::readAll(asset(*whole, "payload")->file), payload);
  ASSERT_TRUE(whole->changeTag().has_value());
  EXPECT_GT(whole->modificationTime().value_or(0), 1700000000);
  // A store that names the new tag in its reply names the real one.
  if (saved.changeTag()) {
    EXPECT_EQ(saved.changeTag(), whole->changeTag());
  }

  std::optional<CloudRecord> metadata = store->fetch(kName, true, kNoLimit);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->changeTag(), whole->changeTag());
  EXPECT_EQ(integer(*metadata, "format"), 1);
  EXPECT_EQ(text(*metadata, "digest"), sha256Hex(payload));
  EXPECT_EQ(metadata->field("payload"), nullptr);
  EXPECT_EQ(metadata->fields().size(), 2u);
}

TEST_P(CloudStoreContract, SavingTheFetchedRecordReplacesItWithANewTag) {
  auto store = device();
  savedRecord(store->save(library("first")));
  std::optional<CloudRecord> first = store->fetch(kName, true, kNoLimit);
  ASSERT_TRUE(first.has_value());

  savedRecord(store->save(library(*first, "second")));
  std::optional<CloudRecord> second = store->fetch(kName, false, kNoLimit);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->changeTag(), first->changeTag());
  EXPECT_EQ(test::readAll(asset(*second, "payload")->file), "second");

  // The same fields saved again still make a new version: a tag that came
  // back would let a save based on the older one through.
  savedRecord(store->save(library(*store->fetch(kName, true, kNoLimit), "second")));
  std::optional<CloudRecord> third = store->fetch(kName, true, kNoLimit);
  EXPECT_NE(third->changeTag(), second->changeTag());
}

TEST_P(CloudStoreContract, AnotherDevicesSaveInBetweenIsServerRecordChanged) {
  auto mine = device();
  auto theirs = device();
  savedRecord(mine->save(library("base")));
  std::optional<CloudRecord> fetched = mine->fetch(kName, true, kNoLimit);
  ASSERT_TRUE(fetched.has_value());

  savedRecord(theirs->save(library(*theirs->fetch(kName, true, kNoLimit), "theirs")));

  EXPECT_EQ(saveErrorCode(mine->save(library(*fetched, "mine"))), CloudError::kServerRecordChanged);
  std::optional<CloudRecord> now = mine->fetch(kName, false, kNoLimit);
  EXPECT_EQ(test::readAll(asset(*now, "payload")->file), "theirs");
  // The refused save let go of what it held: one over the revision now
  // there goes through, from either device.
  savedRecord(mine->save(library(*now, "mine after all")));
  savedRecord(theirs->save(library(*theirs->fetch(kName, true, kNoLimit), "theirs again")));
}

TEST_P(CloudStoreContract, ANewRecordWhereOneExistsIsServerRecordChanged) {
  auto mine = device();
  auto theirs = device();
  savedRecord(theirs->save(library("theirs")));
  EXPECT_EQ(saveErrorCode(mine->save(library("mine"))), CloudError::kServerRecordChanged);
  std::optional<CloudRecord> now = mine->fetch(kName, false, kNoLimit);
  EXPECT_EQ(test::readAll(asset(*now, "payload")->file), "theirs");
}

TEST_P(CloudStoreContract, AssetsOverTheLimitFailAndLeaveNoFile) {
  auto store = device();
  savedRecord(store->save(library(std::string(1000, 'p'))));
  EXPECT_EQ(errorCode([&] { store->fetch(kName, false, 999); }), CloudError::kLimitExceeded);
  EXPECT_TRUE(filesIn(downloads()).empty());
  // The limit itself passes; a metadata fetch ignores it.
  EXPECT_TRUE(store->fetch(kName, false, 1000).has_value());
  EXPECT_TRUE(store->fetch(kName, true, 0).has_value());
}

TEST_P(CloudStoreContract, DownloadedAssetsArePrivateAndGoWithTheLastCopy) {
  auto store = device();
  savedRecord(store->save(library("secret words")));
  std::filesystem::path file;
  std::optional<CloudRecord> copy;
  {
    std::optional<CloudRecord> record = store->fetch(kName, false, kNoLimit);
    ASSERT_TRUE(record.has_value());
    file = asset(*record, "payload")->file;
    EXPECT_EQ(file.parent_path(), downloads());
    EXPECT_EQ(modeOf(downloads()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    copy = record;
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  copy.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_P(CloudStoreContract, UnsafeNamesAndValuesAreRefusedBeforeAnythingIsSent) {
  auto store = device();
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "../x", "x/..", ".hidden", "a b", "line\nbreak", "%2e%2e",
        std::string(256, 'n')}) {
    SCOPED_TRACE(name);
    CloudRecord record("RimeLibrary", name);
    EXPECT_EQ(errorCode([&] { store->save(record); }), CloudError::kInvalidArguments);
    EXPECT_EQ(errorCode([&] { store->fetch(name, true, kNoLimit); }), CloudError::kInvalidArguments);
  }
  struct Case {
    const char* what;
    std::function<void(CloudRecord&)> change;
  };
  const Case cases[] = {
      {"line break in a text", [](CloudRecord& r) { r.set("digest", std::string("ab\r\ncd")); }},
      {"control character", [](CloudRecord& r) { r.set("digest", std::string("a\0b", 3)); }},
      {"ill-formed UTF-8", [](CloudRecord& r) { r.set("digest", std::string("\xc3")); }},
      {"key with a space", [](CloudRecord& r) { r.set("bad key", std::int64_t{1}); }},
      {"key with a line break", [](CloudRecord& r) { r.set("a\nb", std::int64_t{1}); }},
      {"type with a slash", [](CloudRecord& r) { r = CloudRecord("Rime/Library", kName); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloudRecord record = library("payload");
    c.change(record);
    EXPECT_EQ(errorCode([&] { store->save(record); }), CloudError::kInvalidArguments);
  }
  EXPECT_FALSE(store->fetch(kName, true, kNoLimit).has_value());
  if (server_) {
    EXPECT_TRUE(filesIn(server_->dataFolder()).empty());
  }
}

TEST_P(CloudStoreContract, AStopRequestedBeforeTheCallIsCancellation) {
  auto store = device();
  savedRecord(store->save(library("payload")));
  std::stop_source source;
  source.request_stop();
  const std::stop_token stop = source.get_token();
  EXPECT_EQ(errorCode([&] { store->accountStatus(stop); }), CloudError::kOperationCancelled);
  EXPECT_EQ(errorCode([&] { store->fetch(kName, false, kNoLimit, stop); }),
            CloudError::kOperationCancelled);
  CloudRecord record = library(*store->fetch(kName, true, kNoLimit), "changed");
  EXPECT_EQ(errorCode([&] { store->save(record, stop); }), CloudError::kOperationCancelled);
  EXPECT_EQ(test::readAll(asset(*store->fetch(kName, false, kNoLimit), "payload")->file), "payload");
}

TEST_P(CloudStoreContract, TheAccountIsAvailableUnderOneStableName) {
  auto store = device();
  EXPECT_EQ(store->accountStatus(), CloudAccountStatus::kAvailable);
  const std::string name = store->userRecordName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(device()->userRecordName(), name);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudStoreContract, testing::Values(Kind::kMemory, Kind::kWebDav),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kMemory ? "memory" : "webdav";
                         });

// --- The WebDAV store against a real Apache mod_dav. ---

class WebDavCloudStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = ApacheDavServer::unavailableReason()) GTEST_SKIP() << *reason;
    server_ = std::make_unique<ApacheDavServer>();
  }

  WebDavCloudStore store(std::string address = "", std::string password = "") {
    return WebDavCloudStore(configuration(address.empty() ? server_->baseUrl() : address,
                                          server_->user(),
                                          password.empty() ? server_->password() : password,
                                          temp_ / "private"));
  }

  CloudRecord record(const std::string& payload) {
    CloudRecord r("RimeLibrary", kName);
    r.set("format", std::int64_t{1});
    r.set("digest", sha256Hex(payload));
    r.set("payload", CloudAsset{temp_.write("payload", payload)});
    return r;
  }

  TempDir temp_;
  std::unique_ptr<ApacheDavServer> server_;
};

TEST_F(WebDavCloudStoreTest, TheRecordIsOneFileUnderTheContainer) {
  auto webdav = store();
  savedRecord(webdav.save(record("the payload")));
  std::string bytes = test::readAll(server_->dataFolder() / kContainer / kName);
  const std::string before = "vexo-cloud-record 1\nname rime-learned-v1\ntype RimeLibrary\nsave ";
  ASSERT_GT(bytes.size(), before.size() + 33);
  EXPECT_EQ(bytes.substr(0, before.size()), before);
  const std::string saveId = bytes.substr(before.size(), 32);
  EXPECT_EQ(saveId.find_first_not_of("0123456789abcdef"), std::string::npos) << saveId;
  EXPECT_EQ(bytes.substr(before.size() + 32),
            "\ntext digest 64 " + sha256Hex("the payload") +
                "\ninteger format 1\nasset payload 11\nend\nthe payload");
}

// Two devices save over the same revision at the same moment, round after
// round: exactly one wins, the other is told the record changed (and so
// tries again), and the server holds the winner's bytes. Apache checks
// If-Match when a PUT starts and reads the body after, so a bare
// conditional PUT lets both through.
TEST_F(WebDavCloudStoreTest, OfTwoSavesOnOneRevisionAtOnceExactlyOneWins) {
  auto mine = store();
  auto theirs = store();
  savedRecord(mine.save(record("base")));
  // Small bodies are enough: the two PUTs arrive together.
  const std::string filler(4 * 1024, 'f');
  constexpr int kRounds = 20;
  int bothWon = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::optional<CloudRecord> base = mine.fetch(kName, true, kNoLimit);
    ASSERT_TRUE(base.has_value());
    const std::string payloads[2] = {"mine " + std::to_string(round) + filler,
                                     "theirs " + std::to_string(round) + filler};
    CloudRecord records[2] = {*base, *base};
    for (int side = 0; side < 2; ++side) {
      records[side].set("payload", CloudAsset{temp_.write("side" + std::to_string(side), payloads[side])});
    }
    std::optional<CloudSaveResult> results[2];
    std::latch start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      results[1] = theirs.save(records[1]);
    });
    start.arrive_and_wait();
    results[0] = mine.save(records[0]);
    other.join();

    int winners = 0;
    int winner = -1;
    for (int side = 0; side < 2; ++side) {
      if (results[side] && std::holds_alternative<CloudRecord>(*results[side])) {
        ++winners;
        winner = side;
      } else {
        EXPECT_EQ(saveErrorCode(results[side]), CloudError::kServerRecordChanged);
      }
    }
    if (winners == 2) {
      ++bothWon;
      continue;
    }
    ASSERT_EQ(winners, 1);
    std::optional<CloudRecord> now = mine.fetch(kName, false, kNoLimit);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(test::readAll(asset(*now, "payload")->file), payloads[winner]);
  }
  EXPECT_EQ(bothWon, 0) << "rounds of " << kRounds << " in which both saves won (a lost update)";
}

TEST_F(WebDavCloudStoreTest, MissingFoldersAreMadeOnTheFirstSave) {
  auto webdav = store(server_->baseUrl() + "deep/er/");
  savedRecord(webdav.save(record("first")));
  EXPECT_TRUE(std::filesystem::exists(server_->dataFolder() / "deep/er" / kContainer / kName));
  CloudRecord second = record("second");
  second.setChangeTag(webdav.fetch(kName, true, kNoLimit)->changeTag());
  savedRecord(webdav.save(second));
  EXPECT_EQ(test::readAll(asset(*webdav.fetch(kName, false, kNoLimit), "payload")->file), "second");
}

TEST_F(WebDavCloudStoreTest, AWrongPasswordIsNotSignedIn) {
  savedRecord(store().save(record("payload")));
  auto wrong = store("", "wrong password");
  EXPECT_EQ(wrong.accountStatus(), CloudAccountStatus::kNoAccount);
  EXPECT_EQ(errorCode([&] { wrong.fetch(kName, true, kNoLimit); }), CloudError::kNotAuthenticated);
  EXPECT_EQ(errorCode([&] { wrong.save(record("other")); }), CloudError::kNotAuthenticated);
  // The message never holds the password.
  EXPECT_EQ(errorText([&] { wrong.fetch(kName, true, kNoLimit); }).find("wrong password"),
            std::string::npos);
}

TEST_F(WebDavCloudStoreTest, AStoppedServerIsUnavailable) {
  auto webdav = store();
  savedRecord(webdav.save(record("payload")));
  std::optional<CloudRecord> fetched = webdav.fetch(kName, true, kNoLimit);
  server_->stop();
  EXPECT_EQ(errorCode([&] { webdav.accountStatus(); }), CloudError::kNetworkUnavailable);
  EXPECT_EQ(errorCode([&] { webdav.fetch(kName, false, kNoLimit); }),
            CloudError::kNetworkUnavailable);
  CloudRecord changed = record("changed");
  changed.setChangeTag(fetched->changeTag());
  EXPECT_EQ(errorCode([&] { webdav.save(changed); }), CloudError::kNetworkUnavailable);
  EXPECT_TRUE(filesIn(temp_ / "private").empty());
}

TEST_F(WebDavCloudStoreTest, AnAddressWithoutAFolderIsABadContainer) {
  EXPECT_EQ(errorCode([&] { store(server_->baseUrl() + "missing/").accountStatus(); }),
            CloudError::kBadContainer);
}

TEST_F(WebDavCloudStoreTest, DamagedRecordsAreRefusedAndRecordsCutShortAreChanging) {
  const std::string good = CloudRecordFormat::encode(record("payload"), {{"payload", "payload"}},
                                                     std::string(32, 'a'));
  constexpr int kRead = 0;
  constexpr int kDamaged = CloudError::kInternalError;
  // Another device is saving it on a server that writes in place: read again.
  constexpr int kChanging = CloudError::kServerRecordChanged;
  struct Case {
    const char* what;
    std::string bytes;
    int whole;
    int metadata;
  };
  const Case cases[] = {
      {"not a record", "<html>hello</html>\n", kDamaged, kDamaged},
      {"a newer version", "vexo-cloud-record 2\nname rime-learned-v1\n", kDamaged, kDamaged},
      {"another record's name", "vexo-cloud-record 1\nname rime-other-v1\n" + good.substr(37), kDamaged,
       kDamaged},
      {"empty", "", kChanging, kChanging},
      {"header cut short", good.substr(0, 40), kChanging, kChanging},
      {"header cut after a line", good.substr(0, good.find("\n", 40) + 1), kChanging, kChanging},
      {"payload cut short", good.substr(0, good.size() - 1), kChanging, kRead},
      {"payload too long", good + "!", kChanging, kRead},
  };
  auto webdav = store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->writeFile(std::filesystem::path(kContainer) / kName, c.bytes);
    EXPECT_EQ(errorCode([&] { webdav.fetch(kName, false, kNoLimit); }), c.whole);
    if (c.metadata == kRead) {
      EXPECT_TRUE(webdav.fetch(kName, true, kNoLimit).has_value());
    } else {
      EXPECT_EQ(errorCode([&] { webdav.fetch(kName, true, kNoLimit); }), c.metadata);
    }
    EXPECT_TRUE(filesIn(temp_ / "private").empty());
  }
}

// --- The WebDAV store against hand-made answers. ---

// Answers every request with `reply` and records the request heads.
class CannedServer {
 public:
  explicit CannedServer(std::string reply)
      : reply_(std::move(reply)), server_([this](int fd, const std::atomic<bool>& stopping) {
          std::string head;
          if (!test::readHead(fd, stopping, &head)) return;
          {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
          }
          test::sendAll(fd, reply_, stopping);
        }) {}

  std::string url() const { return server_.url(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  RawServer server_;
};

std::string reply(const std::string& status, const std::string& headers, const std::string& body = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(WebDavCloudStore, StatusesMapToCloudKitCodes) {
  TempDir temp;
  struct Case {
    std::string status;
    std::string headers;
    int code;
    std::optional<std::chrono::seconds> retryAfter;
  };
  const Case cases[] = {
      {"401 Unauthorized", "", CloudError::kNotAuthenticated, {}},
      {"403 Forbidden", "", CloudError::kNotAuthenticated, {}},
      {"413 Payload Too Large", "", CloudError::kLimitExceeded, {}},
      {"423 Locked", "", CloudError::kZoneBusy, {}},
      {"429 Too Many Requests", "Retry-After: 7\r\n", CloudError::kRequestRateLimited, 7s},
      {"503 Service Unavailable", "Retry-After: 120\r\n", CloudError::kServiceUnavailable, 120s},
      {"500 Internal Server Error", "", CloudError::kServiceUnavailable, {}},
      {"507 Insufficient Storage", "", CloudError::kQuotaExceeded, {}},
      {"301 Moved Permanently", "Location: https://elsewhere/\r\n", CloudError::kInternalError, {}},
      {"418 I'm a teapot", "", CloudError::kInternalError, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CannedServer server(reply(c.status, c.headers));
    WebDavCloudStore store(configuration(server.url(), "alice", "pw", temp / "private"));
    CloudRecord record("RimeLibrary", kName);
    record.set("format", std::int64_t{1});
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { store.fetch(kName, true, kNoLimit); }, [&] { store.save(record); }}) {
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.retryAfter(), c.retryAfter);
      }
    }
  }
}

TEST(WebDavCloudStore, WeakOrMissingETagsAreRefusedAndNeverSavedOver) {
  TempDir temp;
  const std::string body = CloudRecordFormat::encode(CloudRecord("RimeLibrary", kName), {},
                                                     std::string(32, '0'));
  for (const std::string etag : {"ETag: W/\"1f-5e8a\"\r\n", "", "ETag: unquoted\r\n"}) {
    SCOPED_TRACE(etag);
    CannedServer server(reply("200 OK", etag, body));
    WebDavCloudStore store(configuration(server.url(), "alice", "pw", temp / "private"));
    const std::string message = errorText([&] { store.fetch(kName, true, kNoLimit); });
    EXPECT_NE(message.find("strong ETag"), std::string::npos) << message;
    EXPECT_EQ(errorCode([&] { store.fetch(kName, false, kNoLimit); }), CloudError::kInternalError);
    for (const std::string& head : server.heads()) EXPECT_EQ(head.rfind("GET ", 0), 0u) << head;
  }
  // A record carrying a weak tag is never sent: If-Match would compare it
  // weakly on some servers and overwrite another device's save.
  CannedServer server(reply("204 No Content", ""));
  WebDavCloudStore store(configuration(server.url(), "alice", "pw", temp / "private"));
  CloudRecord record("RimeLibrary", kName);
  record.setChangeTag("W/\"1f-5e8a\"");
  EXPECT_EQ(errorCode([&] { store.save(record); }), CloudError::kInternalError);
  EXPECT_TRUE(server.heads().empty());
}

// --- The WebDAV store against servers of the tests' own. ---

// The store of a device on `server`, whose address is the collection
// "/dav/" (made here: an address is a folder the user already has).
WebDavCloudStore loopbackStore(LoopbackDavServer& server, const std::filesystem::path& temporary,
                               const std::string& password = "pw") {
  server.makeCollection("/dav/");
  return WebDavCloudStore(configuration(server.url("/dav/"), "alice", password, temporary));
}

const std::string kLoopbackRecord = "/dav/" + std::string(kContainer) + "/" + kName;

CloudRecord newRecord(const std::string& payload, const TempDir& temp) {
  CloudRecord record("RimeLibrary", kName);
  record.set("format", std::int64_t{1});
  record.set("payload", CloudAsset{temp.write("payload", payload)});
  return record;
}

TEST(WebDavCloudStore, SavesCarryTheirConditionsAndTheCredentials) {
  for (const bool locks : {true, false}) {
    SCOPED_TRACE(locks ? "locks offered" : "no locks");
    TempDir temp;
    LoopbackDavServer server({.offersLocking = locks, .tagsInPutReplies = true});
    WebDavCloudStore store = loopbackStore(server, temp / "p", "open sesame");
    const CloudRecord first = savedRecord(store.save(newRecord("first", temp)));
    // A strong tag in the reply is the saved record's tag.
    ASSERT_TRUE(first.changeTag().has_value());
    CloudRecord second = first;
    second.set("payload", CloudAsset{temp.write("payload", "second")});
    savedRecord(store.save(second));

    const std::vector<std::string> puts = server.heads("PUT", kLoopbackRecord);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_NE(puts[0].find("If-None-Match: *\r\n"), std::string::npos) << puts[0];
    EXPECT_NE(puts[1].find("If-Match: " + *first.changeTag() + "\r\n"), std::string::npos) << puts[1];
    const std::vector<std::string> locksTaken = server.heads("LOCK", kLoopbackRecord);
    const std::vector<std::string> unlocks = server.heads("UNLOCK", kLoopbackRecord);
    if (locks) {
      ASSERT_EQ(locksTaken.size(), 2u);
      ASSERT_EQ(unlocks.size(), 2u);
      EXPECT_NE(locksTaken[0].find("Depth: 0\r\n"), std::string::npos) << locksTaken[0];
      EXPECT_NE(locksTaken[0].find("Timeout: Second-"), std::string::npos) << locksTaken[0];
      // Each PUT carries the token of its own lock, with the expected tag
      // once the record exists, and the lock goes afterwards.
      for (int i = 0; i < 2; ++i) {
        const std::size_t at = unlocks[i].find("Lock-Token: <");
        ASSERT_NE(at, std::string::npos) << unlocks[i];
        const std::string token = unlocks[i].substr(at + 12, unlocks[i].find('>', at) - at - 11);
        const std::string condition =
            i == 0 ? "If: (" + token + ")\r\n" : "If: (" + token + " [" + *first.changeTag() + "])\r\n";
        EXPECT_NE(puts[i].find(condition), std::string::npos) << puts[i];
      }
      EXPECT_FALSE(server.locked(kLoopbackRecord));
    } else {
      EXPECT_TRUE(locksTaken.empty());
      EXPECT_EQ(puts[0].find("If: "), std::string::npos) << puts[0];
    }
    // "alice:open sesame" in base64, on every request.
    for (const std::string& head : puts) {
      EXPECT_NE(head.find("Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=\r\n"), std::string::npos);
    }
  }
}

// How the first save of a new record, and a read of it, fare on servers
// that differ from Apache: what a user meets on the first sync with a fresh
// server.
TEST(WebDavCloudStore, ServerBehaviours) {
  using Behaviour = LoopbackDavServer::Behaviour;
  constexpr int kSaved = 0;
  constexpr int kRead = 0;
  constexpr int kAbsent = -1;
  struct Case {
    const char* server;
    Behaviour behaviour;
    std::function<void(LoopbackDavServer&)> arrange;
    // kSaved, kServerRecordChanged as the record's result, or the code the
    // save throws.
    int save;
    // The methods that save sends to the record.
    std::vector<std::string> methods;
    // A whole fetch afterwards: kRead (the bytes saved), kAbsent, or the
    // code it throws.
    int fetch;
  };
  const Case cases[] = {
      {"locks offered (Apache)", {}, nullptr, kSaved, {"LOCK", "PUT", "UNLOCK"}, kRead},
      {"no locks offered", {.offersLocking = false}, nullptr, kSaved, {"PUT"}, kRead},
      {"LOCK refused although offered", {.lockStatus = 405}, nullptr, kSaved, {"LOCK", "PUT"}, kRead},
      {"missing folders answered 404", {.missingParentStatus = 404}, nullptr, kSaved,
       {"LOCK", "PUT", "UNLOCK"}, kRead},
      {"missing folders answered 404, no locks", {.missingParentStatus = 404, .offersLocking = false},
       nullptr, kSaved, {"PUT"}, kRead},
      {"If-Match ignored", {.ignoresConditions = true}, nullptr, CloudError::kInternalError, {}, kAbsent},
      {"If-Match ignored, no locks", {.ignoresConditions = true, .offersLocking = false}, nullptr,
       CloudError::kInternalError, {}, kAbsent},
      // Asked again a few times while the other device may still let go.
      {"another device holds the record's lock", {},
       [](LoopbackDavServer& server) { server.lockByAnother(kLoopbackRecord); },
       CloudError::kServerRecordChanged, std::vector<std::string>(6, "LOCK"), kAbsent},
      {"another device's lock, no LOCK of ours", {.offersLocking = false},
       [](LoopbackDavServer& server) { server.lockByAnother(kLoopbackRecord); },
       CloudError::kServerRecordChanged, {"PUT"}, kAbsent},
      {"PUT under the lock fails", {},
       [](LoopbackDavServer& server) { server.failNext("PUT", kLoopbackRecord, 507); },
       CloudError::kQuotaExceeded, {"LOCK", "PUT", "UNLOCK"}, kAbsent},
      {"record served cut short while written", {},
       [](LoopbackDavServer& server) { server.cutShortNextReads(kLoopbackRecord, 30); }, kSaved,
       {"LOCK", "PUT", "UNLOCK"}, CloudError::kServerRecordChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    TempDir temp;
    LoopbackDavServer server(c.behaviour);
    WebDavCloudStore store = loopbackStore(server, temp / "p");
    if (c.arrange) c.arrange(server);

    int saved = kSaved;
    try {
      saved = saveErrorCode(store.save(newRecord("payload", temp)));
    } catch (const CloudError& error) {
      saved = error.code();
    }
    EXPECT_EQ(saved, c.save);
    EXPECT_EQ(server.methodsOn(kLoopbackRecord), c.methods);

    int fetched = kRead;
    try {
      std::optional<CloudRecord> record = store.fetch(kName, false, kNoLimit);
      if (!record) {
        fetched = kAbsent;
      } else {
        EXPECT_EQ(test::readAll(asset(*record, "payload")->file), "payload");
      }
    } catch (const CloudError& error) {
      fetched = error.code();
    }
    EXPECT_EQ(fetched, c.fetch);

    // The server was checked once, and its scratch file is gone; only an
    // arranged lock is left.
    const std::vector<std::string> requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "OPTIONS /dav/"), 1);
    for (const std::string& path : server.resources()) EXPECT_EQ(path, kLoopbackRecord);
    if (!c.arrange) {
      EXPECT_FALSE(server.locked(kLoopbackRecord));
    }
  }
}

TEST(WebDavCloudStore, AServerThatIgnoresConditionsIsRefusedForGoodInWords) {
  TempDir temp;
  LoopbackDavServer server({.ignoresConditions = true});
  WebDavCloudStore store = loopbackStore(server, temp / "p");
  try {
    store.save(newRecord("payload", temp));
    FAIL() << "saved";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.reason(), CloudError::Reason::kIgnoresConditions);
    EXPECT_EQ(error.subject(), server.url("/dav/"));
  }
  // The answer is kept for the address, for every store made for it.
  const std::size_t asked = server.requests().size();
  WebDavCloudStore again = loopbackStore(server, temp / "p");
  EXPECT_EQ(errorCode([&] { again.save(newRecord("payload", temp)); }), CloudError::kInternalError);
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_TRUE(server.resources().empty());
}

TEST(WebDavCloudStore, FoldersRemovedAfterTheFirstSaveAreMadeAgain) {
  for (const int missing : {409, 404}) {
    for (const bool locks : {true, false}) {
      SCOPED_TRACE(std::to_string(missing) + (locks ? " with locks" : " without locks"));
      TempDir temp;
      LoopbackDavServer server({.missingParentStatus = missing, .offersLocking = locks});
      WebDavCloudStore store = loopbackStore(server, temp / "p");
      savedRecord(store.save(newRecord("first", temp)));
      server.removeCollection("/dav/" + std::string(kContainer) + "/");
      const std::size_t before = server.methodsOn(kLoopbackRecord).size();

      savedRecord(store.save(newRecord("second", temp)));
      const std::vector<std::string> methods = server.methodsOn(kLoopbackRecord);
      const std::vector<std::string> expected =
          locks ? std::vector<std::string>{"LOCK", "LOCK", "PUT", "UNLOCK"} : std::vector<std::string>{"PUT", "PUT"};
      EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<std::ptrdiff_t>(before), methods.end()),
                expected);
      EXPECT_EQ(server.resource(kLoopbackRecord).value_or("").substr(0, 20), "vexo-cloud-record 1\n");
    }
  }
}

TEST(WebDavCloudStore, ASaveStoppedMidUploadLetsGoOfItsLock) {
  TempDir temp;
  LoopbackDavServer server;
  WebDavCloudStore store = loopbackStore(server, temp / "p");
  // The server check is done, so the next PUT is the record's.
  savedRecord(store.save(newRecord("first", temp)));
  CloudRecord next = *store.fetch(kName, true, kNoLimit);
  next.set("payload", CloudAsset{temp.write("payload", "second")});
  server.stallNextPut();
  std::stop_source source;
  std::thread stopper([&] {
    // LOCK, PUT, UNLOCK; GET; LOCK and the PUT that stalls.
    while (server.methodsOn(kLoopbackRecord).size() < 6) std::this_thread::sleep_for(5ms);
    source.request_stop();
  });
  EXPECT_EQ(errorCode([&] { store.save(next, source.get_token()); }), CloudError::kOperationCancelled);
  stopper.join();
  EXPECT_EQ(server.methodsOn(kLoopbackRecord).back(), "UNLOCK");
  EXPECT_FALSE(server.locked(kLoopbackRecord));
}

TEST(WebDavCloudStore, AStopEndsAStalledRequestPromptly) {
  TempDir temp;
  RawServer server(test::stall);
  WebDavCloudStore store(configuration(server.url(), "alice", "pw", temp / "private"));
  std::stop_source source;
  std::thread stopper([&source] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  const auto started = Clock::now();
  EXPECT_EQ(errorCode([&] { store.fetch(kName, false, kNoLimit, source.get_token()); }),
            CloudError::kOperationCancelled);
  stopper.join();
  // Well before the 45 s idle timeout would have ended it.
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_EQ(server.connections(), 1);
}

TEST(WebDavCloudStore, AddressesAreCheckedAndNormalised) {
  TempDir temp;
  for (const char* address :
       {"ftp://example.com/dav/", "http://example.com/dav/", "https://alice:pw@example.com/",
        "https://example.com/dav/?x=1", "https://example.com/dav/#top", "not an address",
        "https://example.com/da v/", ""}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(errorCode([&] { WebDavCloudStore(configuration(address, "a", "b", temp.path())); }),
              CloudError::kBadContainer);
  }
  struct Case {
    const char* given;
    const char* normalised;
  };
  const Case cases[] = {
      {"https://Cloud.Example.COM:443/remote.php/dav/files/Alice", "https://cloud.example.com/remote.php/dav/files/Alice/"},
      {"HTTPS://cloud.example.com:8443", "https://cloud.example.com:8443/"},
      {"http://localhost:8080/dav/", "http://localhost:8080/dav/"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://[::1]:81/x", "http://[::1]:81/x/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WebDavCloudStore(configuration(c.given, "a", "b", temp.path())).address(), c.normalised);
  }
  EXPECT_EQ(errorCode([&] {
              WebDavCloudStore(configuration("https://example.com/", "al:ice", "b", temp.path()));
            }),
            CloudError::kNotAuthenticated);
  auto container = configuration("https://example.com/", "a", "b", temp.path());
  for (const char* name : {"", "..", "a/b", ".x"}) {
    container.container = name;
    EXPECT_EQ(errorCode([&] { WebDavCloudStore{container}; }), CloudError::kBadContainer) << name;
  }
}

TEST(WebDavCloudStore, TheUserRecordNameKeysOnAddressAndUser) {
  TempDir temp;
  auto name = [&](const char* address, const char* user) {
    return WebDavCloudStore(configuration(address, user, "pw", temp.path())).userRecordName();
  };
  const std::string alice = name("https://cloud.example.com/dav/", "alice");
  // Caches are keyed by it: the formula must never change.
  EXPECT_EQ(alice, "_" + sha256Hex("https://cloud.example.com/dav/|alice"));
  EXPECT_EQ(name("https://CLOUD.example.com:443/dav", "alice"), alice);
  EXPECT_NE(name("https://cloud.example.com/dav/", "bob"), alice);
  EXPECT_NE(name("https://cloud.example.com/other/", "alice"), alice);
}

// --- The memory store's faults. ---

TEST(MemoryCloudStore, FaultsFireAsArmed) {
  TempDir temp;
  MemoryCloudStore store(temp / "private");
  CloudRecord record("RimeLibrary", kName);
  record.set("format", std::int64_t{1});

  store.rejectNextSaves(CloudError(CloudError::kServerRecordChanged, "changed"), 2);
  EXPECT_EQ(saveErrorCode(store.save(record)), CloudError::kServerRecordChanged);
  EXPECT_EQ(saveErrorCode(store.save(record)), CloudError::kServerRecordChanged);
  EXPECT_FALSE(store.stored(kName).has_value());

  store.omitNextSaveResults(1, false);
  EXPECT_FALSE(store.save(record).has_value());
  EXPECT_FALSE(store.stored(kName).has_value());
  store.omitNextSaveResults(1, true);
  EXPECT_FALSE(store.save(record).has_value());
  ASSERT_TRUE(store.stored(kName).has_value());

  store.failNext(MemoryCloudStore::Call::kMetadataFetch, CloudError(CloudError::kNetworkFailure, "x"));
  EXPECT_EQ(errorCode([&] { store.fetch(kName, true, kNoLimit); }), CloudError::kNetworkFailure);
  EXPECT_TRUE(store.fetch(kName, true, kNoLimit).has_value());
  EXPECT_EQ(store.calls(MemoryCloudStore::Call::kMetadataFetch), 2);
  EXPECT_EQ(store.calls(MemoryCloudStore::Call::kSave), 4);
}

TEST(MemoryCloudStore, ABlockedFetchEndsWhenCancelled) {
  TempDir temp;
  MemoryCloudStore store(temp / "private");
  store.blockNextFetches(1);
  std::stop_source source;
  std::atomic<int> code{0};
  std::thread fetcher([&] {
    code = errorCode([&] { store.fetch(kName, true, kNoLimit, source.get_token()); });
  });
  ASSERT_TRUE(store.waitForBlockedFetch(30s));
  EXPECT_EQ(code, 0);
  source.request_stop();
  fetcher.join();
  EXPECT_EQ(code, CloudError::kOperationCancelled);
  EXPECT_FALSE(store.fetch(kName, true, kNoLimit).has_value());
}

TEST(MemoryCloudStore, AHookCanSaveAsAnotherDeviceInBetween) {
  TempDir temp;
  MemoryCloudStore store(temp / "private");
  CloudRecord record("RimeLibrary", kName);
  store.put(record);
  std::optional<CloudRecord> fetched = store.fetch(kName, true, kNoLimit);
  store.onSave([&](const CloudRecord&) {
    store.onSave(nullptr);
    store.put(record);
  });
  EXPECT_EQ(saveErrorCode(store.save(*fetched)), CloudError::kServerRecordChanged);
}

}  // namespace
}  // namespace vexo

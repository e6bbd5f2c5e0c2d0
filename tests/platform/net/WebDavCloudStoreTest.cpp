#include "platform/net/WebDavCloudStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Digest.h"
#include "kit/ApacheDavServer.h"
#include "kit/MemoryCloudStore.h"
#include "kit/RawServer.h"
#include "kit/TempDir.h"
#include "platform/net/CloudRecordFormat.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using test::ApacheDavServer;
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

TEST_F(WebDavCloudStoreTest, DamagedRecordsAreRefused) {
  const std::string good = CloudRecordFormat::encode(record("payload"), {{"payload", "payload"}},
                                                     std::string(32, 'a'));
  struct Case {
    const char* what;
    std::string bytes;
    bool metadataReads;  // the header alone is sound
  };
  const Case cases[] = {
      {"not a record", "<html>hello</html>\n", false},
      {"a newer version", "vexo-cloud-record 2\nname rime-learned-v1\n", false},
      {"header cut short", good.substr(0, 40), false},
      {"another record's name", "vexo-cloud-record 1\nname rime-other-v1\n" + good.substr(37), false},
      {"payload cut short", good.substr(0, good.size() - 1), true},
      {"payload too long", good + "!", true},
  };
  auto webdav = store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->writeFile(std::filesystem::path(kContainer) / kName, c.bytes);
    EXPECT_EQ(errorCode([&] { webdav.fetch(kName, false, kNoLimit); }), CloudError::kInternalError);
    if (c.metadataReads) {
      EXPECT_TRUE(webdav.fetch(kName, true, kNoLimit).has_value());
    } else {
      EXPECT_EQ(errorCode([&] { webdav.fetch(kName, true, kNoLimit); }), CloudError::kInternalError);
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

TEST(WebDavCloudStore, SavesSendTheirConditionAndTheCredentials) {
  TempDir temp;
  CannedServer server(reply("201 Created", "ETag: \"new\"\r\n"));
  WebDavCloudStore store(configuration(server.url() + "dav", "alice", "open sesame", temp / "p"));
  CloudRecord fresh("RimeLibrary", kName);
  EXPECT_EQ(savedRecord(store.save(fresh)).changeTag(), "\"new\"");
  CloudRecord known = fresh;
  known.setChangeTag("\"abc\"");
  savedRecord(store.save(known));
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  const std::string target = "PUT /dav/" + std::string(kContainer) + "/" + kName + " HTTP/1.1";
  EXPECT_EQ(heads[0].rfind(target, 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("If-None-Match: *\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("If-Match: \"abc\"\r\n"), std::string::npos);
  // "alice:open sesame" in base64.
  EXPECT_NE(heads[0].find("Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=\r\n"), std::string::npos);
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

#include "platform/net/WebDavCloudStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kit/MemoryCloudStore.h"
#include "kit/RawServer.h"
#include "platform/net/CloudRecordFormat.h"
#include "platform/net/CloudStoreFixture.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using namespace cloudtest;
using test::MemoryCloudStore;
using test::RawServer;
using Clock = std::chrono::steady_clock;

// --- The WebDAV store against a real Apache mod_dav. ---

class WebDavCloudStoreTest : public ApacheStoreTest {};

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
  const std::string missing = server_->baseUrl() + "missing/";
  try {
    store(missing).accountStatus();
    FAIL() << "no error";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.code(), CloudError::kBadContainer);
    // What the user is told names the address the server has no folder at.
    EXPECT_EQ(error.reason(), CloudError::Reason::kNoFolderAtAddress);
    EXPECT_EQ(error.subject(), missing);
  }
}

TEST_F(WebDavCloudStoreTest, DamagedRecordsAreRefusedAndRecordsCutShortAreChanging) {
  const std::string good = CloudRecordFormat::encode(record("payload"), {{"payload", "payload"}},
                                                     std::string(32, 'a'));
  constexpr int kRead = 0;
  // No record: a 0-byte file is one a LOCK made and its device never wrote.
  constexpr int kAbsent = -1;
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
      {"empty", "", kAbsent, kAbsent},
      {"header cut short", good.substr(0, 40), kChanging, kChanging},
      {"header cut after a line", good.substr(0, good.find("\n", 40) + 1), kChanging, kChanging},
      {"payload cut short", good.substr(0, good.size() - 1), kChanging, kRead},
      {"payload too long", good + "!", kChanging, kRead},
  };
  auto webdav = store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->writeFile(std::filesystem::path(kContainer) / kName, c.bytes);
    if (c.whole == kAbsent) {
      EXPECT_FALSE(webdav.fetch(kName, false, kNoLimit).has_value());
    } else {
      EXPECT_EQ(errorCode([&] { webdav.fetch(kName, false, kNoLimit); }), c.whole);
    }
    if (c.metadata == kRead || c.metadata == kAbsent) {
      EXPECT_EQ(webdav.fetch(kName, true, kNoLimit).has_value(), c.metadata == kRead);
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

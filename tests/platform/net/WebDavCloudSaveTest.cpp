// Saves of the WebDAV store on the servers that differ from Apache and
// lighttpd, played by a loopback server of the tests, and the answers those
// two never give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kit/LoopbackDavServer.h"
#include "platform/net/CloudStoreFixture.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using namespace cloudtest;
using test::LoopbackDavServer;

// --- The WebDAV store against servers of the tests' own. ---

// The store of a device on `server`, whose address is the collection
// "/dav/" (made here: an address is a folder the user already has).
WebDavCloudStore loopbackStore(LoopbackDavServer& server, const std::filesystem::path& temporary,
                               const std::string& password = "pw") {
  server.makeCollection("/dav/");
  return WebDavCloudStore(configuration(server.url("/dav/"), "alice", password, temporary));
}

const std::string kLoopbackContainer = "/dav/" + std::string(kContainer) + "/";
const std::string kLoopbackRecord = kLoopbackContainer + kName;

CloudRecord newRecord(const std::string& payload, const TempDir& temp) {
  CloudRecord record("RimeLibrary", kName);
  record.set("format", std::int64_t{1});
  record.set("payload", CloudAsset{temp.write("payload", payload)});
  return record;
}

TEST(WebDavCloudSave, SavesCarryTheirConditionsAndTheCredentials) {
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
      // Two minutes and a second per 16 KiB: the record is small.
      EXPECT_NE(locksTaken[0].find("Timeout: Second-120\r\n"), std::string::npos) << locksTaken[0];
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
TEST(WebDavCloudSave, ServerBehaviours) {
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
  const auto emptyRecord = [](LoopbackDavServer& server) { server.put(kLoopbackRecord, ""); };
  const Case cases[] = {
      {"locks offered (Apache)", {}, nullptr, kSaved, {"LOCK", "PUT", "UNLOCK"}, kRead},
      {"a LOCK makes an empty resource (RFC 4918, lighttpd)", {.lockCreatesEmptyResource = true}, nullptr,
       kSaved, {"LOCK", "PUT", "UNLOCK"}, kRead},
      {"no locks offered", {.offersLocking = false}, nullptr, kSaved, {"PUT"}, kRead},
      {"LOCK refused although offered", {.lockStatus = 405}, nullptr, kSaved, {"LOCK", "PUT"}, kRead},
      {"LOCK not implemented although offered", {.lockStatus = 501}, nullptr, kSaved, {"LOCK", "PUT"}, kRead},
      // Not a server without locks: this save fails, and may be tried again.
      {"LOCK answered 400", {.lockStatus = 400}, nullptr, CloudError::kServiceUnavailable, {"LOCK"}, kAbsent},
      {"LOCK answered 422", {.lockStatus = 422}, nullptr, CloudError::kServiceUnavailable, {"LOCK"}, kAbsent},
      {"OPTIONS failed once", {},
       [](LoopbackDavServer& server) { server.failNext("OPTIONS", kLoopbackContainer, 503); }, kSaved,
       {"LOCK", "PUT", "UNLOCK"}, kRead},
      {"OPTIONS failed once, no locks", {.offersLocking = false},
       [](LoopbackDavServer& server) { server.failNext("OPTIONS", kLoopbackContainer, 502); }, kSaved, {"LOCK", "PUT"},
       kRead},
      {"missing folders answered 404", {.missingParentStatus = 404}, nullptr, kSaved,
       {"LOCK", "PUT", "UNLOCK"}, kRead},
      {"missing folders answered 404, no locks", {.missingParentStatus = 404, .offersLocking = false},
       nullptr, kSaved, {"PUT"}, kRead},
      {"If-Match ignored", {.ignoresIfMatch = true}, nullptr, CloudError::kInternalError, {}, kAbsent},
      {"If-None-Match ignored", {.ignoresIfNoneMatch = true}, nullptr, CloudError::kInternalError, {},
       kAbsent},
      {"If-Match ignored, no locks", {.ignoresIfMatch = true, .offersLocking = false}, nullptr,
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
      // A 0-byte resource is a record never written: replaced, over its tag.
      {"a record never written", {}, emptyRecord, kSaved, {"LOCK", "PUT", "GET", "PUT", "UNLOCK"}, kRead},
      {"a record never written, no locks", {.offersLocking = false}, emptyRecord, kSaved, {"PUT", "GET", "PUT"},
       kRead},
      // Released through the lock discovery of the LOCK's own answer.
      {"a lock granted without its token", {.lockTokenHeaderMissing = true}, nullptr,
       CloudError::kInternalError, {"LOCK", "UNLOCK"}, kAbsent},
      // Released through the record's lock discovery.
      {"a lock granted without its token or answer",
       {.lockTokenHeaderMissing = true, .lockAnswerWithoutBody = true}, nullptr, CloudError::kInternalError,
       {"LOCK", "PROPFIND", "UNLOCK"}, kAbsent},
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
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "OPTIONS " + kLoopbackContainer), 1);
    for (const std::string& path : server.resources()) EXPECT_EQ(path, kLoopbackRecord);
    if (!c.arrange || c.save == kSaved) {
      EXPECT_FALSE(server.locked(kLoopbackRecord));
    }
  }
}

TEST(WebDavCloudSave, AServerThatIgnoresConditionsIsRefusedUntilTheUserSyncsAgain) {
  TempDir temp;
  LoopbackDavServer server({.ignoresIfNoneMatch = true});
  WebDavCloudStore store = loopbackStore(server, temp / "p");
  try {
    store.save(newRecord("payload", temp));
    FAIL() << "saved";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.reason(), CloudError::Reason::kIgnoresConditions);
    EXPECT_EQ(error.subject(), server.url("/dav/"));
  }
  // The refusal holds for every store made for the address (the automatic
  // syncs), without asking the server again.
  const std::size_t asked = server.requests().size();
  WebDavCloudStore again = loopbackStore(server, temp / "p");
  EXPECT_EQ(errorCode([&] { again.save(newRecord("payload", temp)); }), CloudError::kInternalError);
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_TRUE(server.resources().empty());
  // A sync the user starts asks again.
  recheckRefusedWebDavServers();
  WebDavCloudStore checked = loopbackStore(server, temp / "p");
  EXPECT_EQ(errorCode([&] { checked.save(newRecord("payload", temp)); }), CloudError::kInternalError);
  const std::vector<std::string> requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "OPTIONS " + kLoopbackContainer), 2);
  EXPECT_TRUE(server.resources().empty());
  recheckRefusedWebDavServers();
}

// One failed answer never turns locking off beyond the save it failed:
// only a LOCK answered 405 or 501 does, for the store (the sync run) that
// met it.
TEST(WebDavCloudSave, OnlyALockRefusedAs405Or501SavesWithoutLocksAndOnlyForTheRun) {
  TempDir temp;
  LoopbackDavServer server;
  WebDavCloudStore store = loopbackStore(server, temp / "p");
  const auto saveOnce = [&](WebDavCloudStore& on) {
    const std::size_t before = server.methodsOn(kLoopbackRecord).size();
    std::optional<CloudRecord> current = on.fetch(kName, true, kNoLimit);
    CloudRecord next = current ? *current : newRecord("", temp);
    next.set("format", std::int64_t{1});
    next.set("payload", CloudAsset{temp.write("payload", "bytes " + std::to_string(before))});
    int code = 0;
    try {
      code = saveErrorCode(on.save(next));
    } catch (const CloudError& error) {
      code = error.code();
    }
    std::vector<std::string> methods = server.methodsOn(kLoopbackRecord);
    methods.erase(methods.begin(), methods.begin() + static_cast<std::ptrdiff_t>(before));
    std::erase(methods, "GET");
    return std::pair{code, methods};
  };
  using Methods = std::vector<std::string>;
  EXPECT_EQ(saveOnce(store), (std::pair{0, Methods{"LOCK", "PUT", "UNLOCK"}}));
  server.failNext("LOCK", kLoopbackRecord, 415);
  EXPECT_EQ(saveOnce(store), (std::pair{CloudError::kServiceUnavailable, Methods{"LOCK"}}));
  EXPECT_EQ(saveOnce(store), (std::pair{0, Methods{"LOCK", "PUT", "UNLOCK"}}));
  server.failNext("LOCK", kLoopbackRecord, 405);
  EXPECT_EQ(saveOnce(store), (std::pair{0, Methods{"LOCK", "PUT"}}));
  EXPECT_EQ(saveOnce(store), (std::pair{0, Methods{"PUT"}}));
  // The next run asks again.
  WebDavCloudStore next = loopbackStore(server, temp / "p");
  EXPECT_EQ(saveOnce(next), (std::pair{0, Methods{"LOCK", "PUT", "UNLOCK"}}));
}

TEST(WebDavCloudSave, TheServerChecksScratchGoesOnEveryPath) {
  TempDir temp;
  LoopbackDavServer server;
  WebDavCloudStore store = loopbackStore(server, temp / "p");
  // The scratch is made, and the answer never arrives.
  server.loseNextReply("PUT");
  EXPECT_EQ(errorCode([&] { store.save(newRecord("payload", temp)); }), CloudError::kNetworkFailure);
  EXPECT_TRUE(server.resources().empty());
  savedRecord(store.save(newRecord("payload", temp)));
  EXPECT_EQ(server.resources(), std::vector<std::string>{kLoopbackRecord});
}

// An upload that outlasts what the server grants keeps its lock: it is
// refreshed (RFC 4918 section 9.10.2) while the PUT lasts.
TEST(WebDavCloudSave, ALongUploadRefreshesItsLock) {
  TempDir temp;
  LoopbackDavServer server({.longestLockSeconds = 3});
  WebDavCloudStore store = loopbackStore(server, temp / "p");
  server.holdPutsUntilRefreshed(2);
  savedRecord(store.save(newRecord("payload", temp)));
  const std::vector<std::string> locks = server.heads("LOCK", kLoopbackRecord);
  ASSERT_GE(locks.size(), 3u);
  for (std::size_t i = 1; i < locks.size(); ++i) {
    EXPECT_NE(locks[i].find("If: (<opaquelocktoken:"), std::string::npos) << locks[i];
  }
  EXPECT_EQ(test::readAll(asset(*store.fetch(kName, false, kNoLimit), "payload")->file), "payload");
  EXPECT_FALSE(server.locked(kLoopbackRecord));
}

TEST(WebDavCloudSave, FoldersRemovedAfterTheFirstSaveAreMadeAgain) {
  // 403 is lighttpd's answer to a LOCK under a missing folder.
  for (const auto& [missing, missingLock] : {std::pair{409, 0}, std::pair{404, 0}, std::pair{409, 403}}) {
    for (const bool locks : {true, false}) {
      SCOPED_TRACE(std::to_string(missing) + "/" + std::to_string(missingLock) +
                   (locks ? " with locks" : " without locks"));
      TempDir temp;
      LoopbackDavServer server({.missingParentStatus = missing,
                                .missingParentLockStatus = missingLock,
                                .offersLocking = locks,
                                .lockCreatesEmptyResource = missingLock != 0});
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

TEST(WebDavCloudSave, ASaveStoppedMidUploadLetsGoOfItsLock) {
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

}  // namespace
}  // namespace vexo

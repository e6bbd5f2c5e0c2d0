// Saves of the WebDAV store: two devices at once on a real Apache, and the
// servers that differ from it, played by a loopback server of the tests.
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

class WebDavCloudSaveTest : public ApacheStoreTest {};

// Two devices save over the same revision at the same moment, round after
// round: exactly one wins, the other is told the record changed (and so
// tries again), and the server holds the winner's bytes. Apache checks
// If-Match when a PUT starts and reads the body after, so a bare
// conditional PUT lets both through.
TEST_F(WebDavCloudSaveTest, OfTwoSavesOnOneRevisionAtOnceExactlyOneWins) {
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

TEST(WebDavCloudSave, AServerThatIgnoresConditionsIsRefusedForGoodInWords) {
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

TEST(WebDavCloudSave, FoldersRemovedAfterTheFirstSaveAreMadeAgain) {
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

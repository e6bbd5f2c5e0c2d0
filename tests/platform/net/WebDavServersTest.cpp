// One table of what the WebDAV store must do on every server, run against
// each: Apache mod_dav (a lock on an unmapped URL holds the name only, If-
// Match checked before the body is read), lighttpd mod_webdav with its lock
// database (a LOCK makes an empty file, as RFC 4918 says; 403 under a
// missing folder), and the loopback server of the tests locking as RFC
// 4918 says.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/LoopbackDavServer.h"
#include "kit/RealDavServer.h"
#include "platform/HttpClient.h"
#include "platform/net/CloudStoreFixture.h"

namespace vexo {
namespace {

using namespace cloudtest;
using test::DavServerKind;
using test::LoopbackDavServer;
using test::RealDavServer;

enum class Server { apache, lighttpd, loopback };

std::string serverName(Server server) {
  switch (server) {
    case Server::apache: return "apache";
    case Server::lighttpd: return "lighttpd";
    case Server::loopback: return "loopback";
  }
  return "";
}

// The real HTTP client, with the DAV header of OPTIONS answers cut to
// class 1: the server as a store sees one that does not lock.
class WithoutLocks final : public HttpClient {
 public:
  HttpResponse send(const HttpRequest& request, std::stop_token stop) override {
    HttpResponse response = real_->send(request, std::move(stop));
    if (request.method == "OPTIONS") {
      std::erase_if(response.headers, [](const auto& header) {
        return header.first.size() == 3 && (header.first[0] | 0x20) == 'd' && (header.first[1] | 0x20) == 'a' &&
               (header.first[2] | 0x20) == 'v';
      });
      response.headers.emplace_back("DAV", "1");
    }
    return response;
  }

 private:
  const std::shared_ptr<HttpClient> real_ = makeCurlHttpClient();
};

class WebDavServers : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (GetParam() == Server::loopback) {
      loopback_ = std::make_unique<LoopbackDavServer>(
          LoopbackDavServer::Behaviour{.missingParentLockStatus = 403, .lockCreatesEmptyResource = true});
      loopback_->makeCollection("/dav/");
      return;
    }
    const DavServerKind kind = GetParam() == Server::apache ? DavServerKind::apache : DavServerKind::lighttpd;
    if (auto reason = RealDavServer::unavailableReason(kind)) GTEST_SKIP() << *reason;
    real_ = std::make_unique<RealDavServer>(kind);
  }

  std::string baseUrl() const { return loopback_ ? loopback_->url("/dav/") : real_->baseUrl(); }
  std::string user() const { return real_ ? real_->user() : "alice"; }
  std::string password() const { return real_ ? real_->password() : "pw"; }

  // The store of device `device` on the folder `folder` under the address;
  // each device has its own temporary and state folders.
  WebDavCloudStore store(const std::string& folder, int device = 0,
                         std::shared_ptr<HttpClient> client = HttpClient::shared()) const {
    const std::filesystem::path own = temp_ / ("device" + std::to_string(device)) / "private";
    return WebDavCloudStore(configuration(baseUrl() + folder + "/", user(), password(), own), std::move(client));
  }
  std::filesystem::path stateFolder(int device) const {
    return temp_ / ("device" + std::to_string(device)) / "state";
  }
  std::string recordUrl(const std::string& folder) const {
    return baseUrl() + folder + "/" + kContainer + "/" + kName;
  }

  // A request of another client, with the credentials.
  HttpResponse send(const std::string& method, const std::string& url,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::string> body = std::nullopt) const {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.headers.emplace_back("Authorization", "Basic " + base64(user() + ":" + password()));
    request.body = std::move(body);
    request.limit = 64 * 1024;
    return HttpClient::shared()->send(request, {});
  }
  // Another client's exclusive lock on `url`, its token as sent ("<...>").
  std::string lock(const std::string& url) const {
    const HttpResponse response =
        send("LOCK", url,
             {{"Depth", "0"}, {"Timeout", "Second-600"}, {"Content-Type", "application/xml; charset=utf-8"}},
             "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
             "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>");
    EXPECT_TRUE(response.status == 200 || response.status == 201) << response.status;
    return response.header("Lock-Token").value_or("");
  }
  void makeFolders(const std::string& folder) const {
    send("MKCOL", baseUrl() + folder + "/");
    send("MKCOL", baseUrl() + folder + "/" + kContainer + "/");
  }
  // Every resource or file whose name starts with "vexo-probe-".
  std::vector<std::string> scratchLeft() const {
    std::vector<std::string> found;
    if (loopback_) {
      for (const std::string& path : loopback_->resources()) {
        if (path.find("/vexo-probe-") != std::string::npos) found.push_back(path);
      }
      return found;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(real_->dataFolder())) {
      if (entry.path().filename().string().starts_with("vexo-probe-")) found.push_back(entry.path());
    }
    return found;
  }

  CloudRecord library(CloudRecord record, const std::string& payload) const {
    record.set("format", std::int64_t{1});
    record.set("digest", sha256Hex(payload));
    record.set("payload", CloudAsset{temp_.write("payload-" + std::to_string(++payloads_), payload)});
    return record;
  }
  CloudRecord library(const std::string& payload) const { return library(CloudRecord("RimeLibrary", kName), payload); }

  static std::string payloadOf(const std::optional<CloudRecord>& record) {
    if (!record) return "(no record)";
    const CloudAsset* file = asset(*record, "payload");
    return file ? test::readAll(file->file) : "(no payload)";
  }

  // Two devices save over one revision at the same moment, `rounds` times;
  // returns the rounds in which both won (a lost update). Every other
  // round has exactly one winner, whose bytes the server holds.
  int race(WebDavCloudStore& mine, WebDavCloudStore& theirs, int rounds, std::size_t size) const {
    savedRecord(mine.save(library("base")));
    const std::string filler(size, 'f');
    int bothWon = 0;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      const std::optional<CloudRecord> base = mine.fetch(kName, true, kNoLimit);
      if (!base) {
        ADD_FAILURE() << "no record";
        return bothWon;
      }
      const std::string payloads[2] = {"mine " + std::to_string(round) + filler,
                                       "theirs " + std::to_string(round) + filler};
      const CloudRecord records[2] = {library(*base, payloads[0]), library(*base, payloads[1])};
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
      EXPECT_EQ(winners, 1);
      if (winners == 1) {
        EXPECT_EQ(payloadOf(mine.fetch(kName, false, kNoLimit)), payloads[winner]);
      }
    }
    return bothWon;
  }

  static std::string base64(const std::string& text) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
      const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                         (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) << 8 : 0) |
                         (i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0);
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += i + 1 < text.size() ? kAlphabet[(n >> 6) & 63] : '=';
      out += i + 2 < text.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
  }

  test::TempDir temp_;
  std::unique_ptr<RealDavServer> real_;
  std::unique_ptr<LoopbackDavServer> loopback_;
  mutable int payloads_ = 0;
};

TEST_P(WebDavServers, EveryBehaviourHolds) {
  struct Behaviour {
    const char* what;
    std::function<void(const std::string& folder)> run;
  };
  const Behaviour behaviours[] = {
      {"a new record is saved and read back by another device",
       [&](const std::string& folder) {
         auto mine = store(folder, 1);
         auto theirs = store(folder, 2);
         EXPECT_FALSE(mine.fetch(kName, true, kNoLimit).has_value());
         savedRecord(mine.save(library("first revision")));
         EXPECT_EQ(payloadOf(theirs.fetch(kName, false, kNoLimit)), "first revision");
         // A second new record where one exists is the other device's
         // conflict.
         EXPECT_EQ(saveErrorCode(theirs.save(library("theirs"))), CloudError::kServerRecordChanged);
         EXPECT_EQ(payloadOf(mine.fetch(kName, false, kNoLimit)), "first revision");
       }},
      {"a save over a stale tag is refused",
       [&](const std::string& folder) {
         auto mine = store(folder, 1);
         auto theirs = store(folder, 2);
         savedRecord(mine.save(library("base")));
         const std::optional<CloudRecord> seen = mine.fetch(kName, true, kNoLimit);
         ASSERT_TRUE(seen.has_value());
         savedRecord(theirs.save(library(*theirs.fetch(kName, true, kNoLimit), "theirs")));
         EXPECT_EQ(saveErrorCode(mine.save(library(*seen, "mine"))), CloudError::kServerRecordChanged);
         EXPECT_EQ(payloadOf(mine.fetch(kName, false, kNoLimit)), "theirs");
         savedRecord(mine.save(library(*mine.fetch(kName, true, kNoLimit), "mine after all")));
         EXPECT_EQ(payloadOf(theirs.fetch(kName, false, kNoLimit)), "mine after all");
       }},
      {"two devices racing on one tag: one winner a round",
       [&](const std::string& folder) {
         auto mine = store(folder, 1);
         auto theirs = store(folder, 2);
         EXPECT_EQ(race(mine, theirs, 20, 4 * 1024), 0) << "rounds in which both saves won (a lost update)";
       }},
      {"missing folders are made",
       [&](const std::string& folder) {
         auto deep = store(folder + "/deep/er", 1);
         savedRecord(deep.save(library("deep")));
         EXPECT_EQ(payloadOf(deep.fetch(kName, false, kNoLimit)), "deep");
       }},
      {"a deleted record: a save over its tag is refused, a new one made",
       [&](const std::string& folder) {
         auto mine = store(folder, 1);
         savedRecord(mine.save(library("base")));
         const std::optional<CloudRecord> seen = mine.fetch(kName, true, kNoLimit);
         ASSERT_TRUE(seen.has_value());
         const long deleted = send("DELETE", recordUrl(folder)).status;
         EXPECT_TRUE(deleted == 200 || deleted == 204) << deleted;
         EXPECT_EQ(saveErrorCode(mine.save(library(*seen, "over a deleted record"))),
                   CloudError::kServerRecordChanged);
         // Whatever the refused save's lock left is no record.
         EXPECT_FALSE(mine.fetch(kName, true, kNoLimit).has_value());
         savedRecord(mine.save(library("anew")));
         EXPECT_EQ(payloadOf(store(folder, 2).fetch(kName, false, kNoLimit)), "anew");
       }},
      {"a lock whose device never saved leaves no record, and is replaced",
       [&](const std::string& folder) {
         makeFolders(folder);
         const std::string token = lock(recordUrl(folder));
         const long unlocked = send("UNLOCK", recordUrl(folder), {{"Lock-Token", token}}).status;
         EXPECT_TRUE(unlocked == 200 || unlocked == 204) << unlocked;
         auto mine = store(folder, 1);
         EXPECT_FALSE(mine.fetch(kName, true, kNoLimit).has_value());
         EXPECT_FALSE(mine.fetch(kName, false, kNoLimit).has_value());
         savedRecord(mine.save(library("over the empty resource")));
         EXPECT_EQ(payloadOf(mine.fetch(kName, false, kNoLimit)), "over the empty resource");
       }},
      {"a 0-byte record is no record, replaced only while still empty",
       [&](const std::string& folder) {
         makeFolders(folder);
         send("PUT", recordUrl(folder), {}, "");
         auto mine = store(folder, 1);
         auto theirs = store(folder, 2);
         EXPECT_FALSE(mine.fetch(kName, true, kNoLimit).has_value());
         savedRecord(theirs.save(library("theirs")));
         // This device read it as absent before the other saved.
         EXPECT_EQ(saveErrorCode(mine.save(library("mine"))), CloudError::kServerRecordChanged);
         EXPECT_EQ(payloadOf(mine.fetch(kName, false, kNoLimit)), "theirs");
       }},
      {"another device's lock is a conflict until it is let go",
       [&](const std::string& folder) {
         auto mine = store(folder, 1);
         savedRecord(mine.save(library("base")));
         const std::string token = lock(recordUrl(folder));
         const CloudRecord next = library(*mine.fetch(kName, true, kNoLimit), "next");
         EXPECT_EQ(saveErrorCode(mine.save(next)), CloudError::kServerRecordChanged);
         send("UNLOCK", recordUrl(folder), {{"Lock-Token", token}});
         savedRecord(mine.save(next));
       }},
      {"this device's own lock, left by a crash, is released at the next run",
       [&](const std::string& folder) {
         auto before = store(folder, 1);
         savedRecord(before.save(library("base")));
         // The run that crashed: its lock is on the server, its token in
         // the device's private state.
         const std::string token = lock(recordUrl(folder));
         std::filesystem::create_directories(stateFolder(1));
         std::ofstream(stateFolder(1) / "held-locks") << recordUrl(folder) << "\t" << token << "\n";
         auto next = store(folder, 1);
         savedRecord(next.save(library(*next.fetch(kName, true, kNoLimit), "after the crash")));
         EXPECT_EQ(payloadOf(next.fetch(kName, false, kNoLimit)), "after the crash");
         EXPECT_FALSE(std::filesystem::exists(stateFolder(1) / "held-locks"));
         // Another device's lock is never taken for one of ours.
         const std::string theirs = lock(recordUrl(folder));
         auto again = store(folder, 1);
         EXPECT_EQ(saveErrorCode(again.save(library(*again.fetch(kName, true, kNoLimit), "blocked"))),
                   CloudError::kServerRecordChanged);
         send("UNLOCK", recordUrl(folder), {{"Lock-Token", theirs}});
       }},
  };
  int folder = 0;
  for (const Behaviour& behaviour : behaviours) {
    SCOPED_TRACE(behaviour.what);
    behaviour.run("case" + std::to_string(++folder));
    EXPECT_EQ(scratchLeft(), std::vector<std::string>{});
  }
}

// Without its locks, Apache lets two conditional PUTs on one tag both
// through (it checks If-Match before it reads the body); lighttpd checks
// the tag once the body is in, so it holds either way.
TEST_P(WebDavServers, WithoutLocksTheRaceIsLostOnApacheOnly) {
  if (GetParam() == Server::loopback) GTEST_SKIP() << "the loopback server answers one request at a time";
  auto client = std::make_shared<WithoutLocks>();
  auto mine = store("race", 1, client);
  auto theirs = store("race", 2, client);
  // Bodies large enough that both PUTs are still being read together.
  const int bothWon = race(mine, theirs, 20, 256 * 1024);
  if (GetParam() == Server::apache) {
    EXPECT_GT(bothWon, 0) << "no lost update without locks: the race shows nothing";
  } else {
    EXPECT_EQ(bothWon, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, WebDavServers, testing::Values(Server::apache, Server::lighttpd, Server::loopback),
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

}  // namespace
}  // namespace vexo

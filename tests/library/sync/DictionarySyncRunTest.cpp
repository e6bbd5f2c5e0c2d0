// The server sync run against a real sync server on the loopback interface,
// with two sync folders standing for two devices.
#include "library/sync/DictionarySync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/Digest.h"
#include "foundation/LocalizedMessages.h"
#include "kit/SyncTestServer.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/DictionarySyncFixture.h"
#include "library/learned/LearnedDictionary.h"
#include "library/sync/RemoteFile.h"
#include "library/sync/SyncFolderLock.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::messageOf;
using test::SyncTestServer;
using test::Word;

const std::string kNi = "\xE4\xBD\xA0";     // 你
const std::string kHao = "\xE5\xA5\xBD";    // 好
const std::string kShi = "\xE4\xB8\x96";    // 世
const std::string kJie = "\xE7\x95\x8C";    // 界
const std::string kPath = "dev/luna.userdb.txt";

// Passes every request on to a real client, first calling `before`: for
// what no server can do, such as the user's files changing mid-run.
class HookedHttpClient : public HttpClient {
 public:
  explicit HookedHttpClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  HttpResponse send(const HttpRequest& request, std::stop_token stop) override {
    if (before) before(request);
    return inner_->send(request, stop);
  }
  std::function<void(const HttpRequest&)> before;

 private:
  std::shared_ptr<HttpClient> inner_;
};

// A sync folder with its own user defaults: one device.
struct Device {
  explicit Device(const fs::path& folder) : root(folder) {}
  fs::path root;
  std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
  int prepared = 0;
  int merged = 0;
};

class DictionarySyncRunTest : public ::testing::Test {
 protected:
  DictionarySync syncOf(const Device& device) const {
    DictionarySync sync;
    sync.server = server_->baseUrl();
    sync.key = server_->key();
    sync.root = device.root;
    sync.limit = test::kLimit;
    sync.http = http_;
    sync.defaults = device.defaults;
    return sync;
  }

  void run(Device& device, const DictionarySync& sync) {
    sync.run([&] { ++device.prepared; }, [&] { ++device.merged; });
  }
  void run(Device& device) { run(device, syncOf(device)); }
  std::string failure(Device& device, const DictionarySync& sync) {
    return messageOf([&] { run(device, sync); });
  }
  std::string failure(Device& device) { return failure(device, syncOf(device)); }

  void write(const Device& device, const std::string& path, const std::string& bytes) {
    fs::create_directories((device.root / path).parent_path());
    dir_.write(fs::relative(device.root / path, dir_.path()).string(), bytes);
  }
  std::optional<std::string> local(const Device& device, const std::string& path) const {
    if (!fs::exists(fs::symlink_status(device.root / path))) return std::nullopt;
    return test::readAll(device.root / path);
  }
  std::map<std::string, std::string> record(const Device& device) const {
    return device.defaults->stringMap(syncOf(device).stateKey()).value_or(
        std::map<std::string, std::string>{});
  }
  bool pending(const Device& device) const {
    return device.defaults->boolValue(syncOf(device).stateKey() + "-pending-merge").value_or(false);
  }
  std::optional<double> lastSuccess(const Device& device) const {
    return device.defaults->doubleValue(syncOf(device).stateKey() + "-last-success");
  }

  // "METHOD target [base]" for each request since the last call, the target
  // relative to the server's base address.
  std::vector<std::string> takeRequests() {
    std::vector<std::string> out;
    for (const SyncTestServer::Request& request : server_->requests()) {
      std::string line = request.method + " " + request.target.substr(request.target.find("v1/files"));
      if (auto base = request.header("X-Base-Digest")) line += " [" + *base + "]";
      out.push_back(line);
    }
    server_->clearRequests();
    return out;
  }

  // Every snapshot of `name` in the device's folder merged into one
  // dictionary: what the input method holds once it imported them all.
  LearnedDictionary imported(const Device& device, const std::string& name) const {
    std::vector<LearnedDictionary> all;
    for (const auto& folder : fs::directory_iterator(device.root)) {
      const fs::path file = folder.path() / (name + ".userdb.txt");
      if (fs::exists(file)) all.push_back(LearnedDictionary::fromSnapshot(test::readAll(file), name));
    }
    return LearnedDictionary::merged(all);
  }
  static std::optional<std::int64_t> commitsOf(const LearnedDictionary& dictionary,
                                                const std::string& text) {
    for (const LearnedWord& word : dictionary.words) {
      if (word.text == text) return word.commits;
    }
    return std::nullopt;
  }

  test::EnglishInterface english_;
  test::TempDir dir_;
  std::unique_ptr<SyncTestServer> server_ = std::make_unique<SyncTestServer>();
  std::shared_ptr<HttpClient> http_ = makeCurlHttpClient();
  Device a_{dir_ / "a/sync"};
  Device b_{dir_ / "b/sync"};
};

TEST_F(DictionarySyncRunTest, EmptyFolderAndManifestOnlyRecordTheTime) {
  const auto before = std::chrono::system_clock::now();
  run(a_);
  EXPECT_TRUE(fs::is_directory(a_.root)) << "the sync folder is created";
  EXPECT_EQ(a_.prepared, 1);
  EXPECT_EQ(a_.merged, 0);
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET v1/files"});
  EXPECT_FALSE(a_.defaults->contains(syncOf(a_).stateKey())) << "no path, no record";
  ASSERT_TRUE(lastSuccess(a_));
  EXPECT_GE(*lastSuccess(a_),
            std::chrono::duration<double>(before.time_since_epoch()).count() - 1);
}

TEST_F(DictionarySyncRunTest, RequestsCarryTheKeyAndTheBaseAndNothingElse) {
  const std::string bytes = test::snapshotOf("luna", {{"ni", kNi}});
  write(a_, kPath, bytes);
  run(a_);
  const std::vector<SyncTestServer::Request> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/sync/v1/files");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/sync/v1/files/dev/luna.userdb.txt");
  EXPECT_EQ(requests[1].body, bytes);
  EXPECT_EQ(requests[1].header("X-Base-Digest"), "new");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + server_->key());
    EXPECT_EQ(request.header("Content-Type"), std::nullopt) << "the client sets no content type";
  }
  EXPECT_EQ(requests[0].header("X-Base-Digest"), std::nullopt);

  // Without the trailing "/" the requests and the state are the same.
  DictionarySync noSlash = syncOf(b_);
  noSlash.server.pop_back();
  server_->clearRequests();
  run(b_, noSlash);
  EXPECT_EQ(takeRequests(),
            (std::vector<std::string>{"GET v1/files", "GET v1/files/dev/luna.userdb.txt"}));
  EXPECT_EQ(noSlash.stateKey(), syncOf(b_).stateKey());
  EXPECT_EQ(local(b_, kPath), bytes);
}

TEST_F(DictionarySyncRunTest, WordsAddedOnBothDevicesArriveOnBoth) {
  write(a_, "devA/luna.userdb.txt", test::snapshotOf("luna", {{"ni", kNi}}, "devA"));
  write(a_, "devA/terra.userdb.txt", test::snapshotOf("terra", {{"shi", kShi}}, "devA"));
  write(b_, "devB/luna.userdb.txt", test::snapshotOf("luna", {{"hao", kHao}}, "devB"));

  run(a_);
  run(b_);
  run(a_);
  EXPECT_EQ(a_.merged, 1) << "a imported what it downloaded";
  EXPECT_EQ(b_.merged, 1);

  const std::map<std::string, std::string> stored = server_->files();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& [path, bytes] : stored) {
    EXPECT_EQ(local(a_, path), bytes) << path;
    EXPECT_EQ(local(b_, path), bytes) << path;
    EXPECT_EQ(record(a_)[path], sha256Hex(bytes));
    EXPECT_EQ(record(b_)[path], sha256Hex(bytes));
  }
  for (const Device* device : {&a_, &b_}) {
    const LearnedDictionary luna = imported(*device, "luna");
    EXPECT_TRUE(commitsOf(luna, kNi));
    EXPECT_TRUE(commitsOf(luna, kHao));
    EXPECT_TRUE(commitsOf(imported(*device, "terra"), kShi));
  }

  // In agreement, a run costs the manifest and nothing else.
  takeRequests();
  run(a_);
  run(b_);
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"GET v1/files", "GET v1/files"}));
  EXPECT_EQ(a_.merged, 1);
  EXPECT_EQ(b_.merged, 1);
}

// Deletions are words with negative counts; they travel like any change and
// outweigh the live entry in every merge.
TEST_F(DictionarySyncRunTest, AWordDeletedOnOneDeviceStaysDeleted) {
  const std::string start =
      test::snapshotOf("luna", {{"ni", kNi, 3, 1}, {"hao", kHao, 1, 2}}, "shared");
  const std::string path = "shared/luna.userdb.txt";
  write(a_, path, start);
  run(a_);
  run(b_);
  ASSERT_EQ(local(b_, path), start);

  // a deletes 你 while b learns 世.
  LearnedDictionary onA = LearnedDictionary::fromSnapshot(start, "luna");
  ASSERT_TRUE(onA.markWordDeleted(kNi));
  write(a_, path, onA.snapshotData("shared"));
  LearnedDictionary onB = LearnedDictionary::fromSnapshot(start, "luna");
  onB.words.push_back({"shi", kShi, 1, 1.0, 3});
  onB.tick = 3;
  write(b_, path, onB.snapshotData("shared"));

  takeRequests();
  run(a_);  // the server had not changed: a uploads
  run(b_);  // both changed: b merges, uploads the merge, writes it
  run(a_);  // a's file is what it uploaded: a takes the merge
  EXPECT_EQ(takeRequests(),
            (std::vector<std::string>{
                "GET v1/files", "PUT v1/files/" + path + " [" + sha256Hex(start) + "]",
                "GET v1/files", "GET v1/files/" + path,
                "PUT v1/files/" + path + " [" + sha256Hex(onA.snapshotData("shared")) + "]",
                "GET v1/files", "GET v1/files/" + path}));

  const std::string merged = server_->files().at(path);
  EXPECT_EQ(local(a_, path), merged);
  EXPECT_EQ(local(b_, path), merged);
  const LearnedDictionary result = LearnedDictionary::fromSnapshot(merged, "luna");
  EXPECT_LT(commitsOf(result, kNi).value_or(0), 0) << "still deleted";
  EXPECT_EQ(commitsOf(result, kHao), 1);
  EXPECT_EQ(commitsOf(result, kShi), 1);
  EXPECT_NE(merged.find("#@/user_id\tshared\n"), std::string::npos);

  // A device that exported the word again before hearing of the deletion
  // does not bring it back either.
  LearnedDictionary stale = LearnedDictionary::fromSnapshot(start, "luna");
  stale.words.push_back({"jie", kJie, 1, 1.0, 9});
  stale.tick = 9;
  write(b_, path, stale.snapshotData("shared"));
  DictionarySync forgetful = syncOf(b_);
  b_.defaults->remove(forgetful.stateKey());  // no record: both sides count as changed
  run(b_, forgetful);
  const LearnedDictionary again = LearnedDictionary::fromSnapshot(*local(b_, path), "luna");
  EXPECT_LT(commitsOf(again, kNi).value_or(0), 0);
  EXPECT_EQ(commitsOf(again, kJie), 1);
  EXPECT_EQ(server_->files().at(path), *local(b_, path));
}

TEST_F(DictionarySyncRunTest, EachRowOfTheDecisionTable) {
  const std::string x1 = test::snapshotOf("luna", {{"ni", kNi}});
  const std::string x2 = test::snapshotOf("luna", {{"ni", kNi}, {"hao", kHao, 1, 2}});
  const std::string other = test::snapshotOf("luna", {{"shi", kShi, 2, 5}});
  const std::string subset = test::snapshotOf("luna", {{"hao", kHao, 1, 2}});
  const std::string mergedX1Other =
      LearnedDictionary::merged(std::vector{LearnedDictionary::fromSnapshot(x1, "luna"),
                                            LearnedDictionary::fromSnapshot(other, "luna")})
          .snapshotData("dev");
  const std::string d = "GET v1/files/" + kPath;
  const std::string u = "PUT v1/files/" + kPath;
  struct Row {
    std::string name;
    std::optional<std::string> local, server, agreed;
    std::vector<std::string> requests;
    std::string result;  // the bytes on both sides afterwards
    bool imported;
  };
  const Row rows[] = {
      {"1 same bytes", x1, x1, std::nullopt, {}, x1, false},
      {"2 local only, stale record", x1, std::nullopt, sha256Hex(x2),
       {u + " [new]"}, x1, false},
      {"4 local changed", x2, x1, sha256Hex(x1), {u + " [" + sha256Hex(x1) + "]"}, x2, false},
      {"5 server only", std::nullopt, x1, sha256Hex(x1), {d}, x1, true},
      {"6 server changed", x1, x2, sha256Hex(x1), {d}, x2, true},
      {"7 both changed", x1, other, std::nullopt,
       {d, u + " [" + sha256Hex(other) + "]"}, mergedX1Other, true},
      {"7 merge equals the server's", subset, x2, sha256Hex(x1), {d}, x2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Device device(dir_ / row.name / "sync");
    fs::create_directories(device.root);
    if (row.local) write(device, kPath, *row.local);
    for (const auto& [path, bytes] : server_->files()) server_->remove(path);
    if (row.server) server_->put(kPath, *row.server);
    if (row.agreed) device.defaults->setStringMap(syncOf(device).stateKey(), {{kPath, *row.agreed}});
    server_->clearRequests();

    run(device);
    std::vector<std::string> expected = {"GET v1/files"};
    expected.insert(expected.end(), row.requests.begin(), row.requests.end());
    EXPECT_EQ(takeRequests(), expected);
    EXPECT_EQ(local(device, kPath), row.result);
    EXPECT_EQ(server_->files().at(kPath), row.result);
    EXPECT_EQ(record(device), (std::map<std::string, std::string>{{kPath, sha256Hex(row.result)}}));
    EXPECT_EQ(device.merged, row.imported ? 1 : 0);
    EXPECT_FALSE(pending(device));
    EXPECT_TRUE(lastSuccess(device));
  }
}

// Row 3: a path listed locally whose file is gone when it is read, with the
// server holding none.
TEST_F(DictionarySyncRunTest, AFileGoneBeforeItIsReadLosesItsRecord) {
  auto hooked = std::make_shared<HookedHttpClient>(http_);
  hooked->before = [&](const HttpRequest& request) {
    if (request.method == "PUT") fs::remove(a_.root / "b/y.userdb.txt");
  };
  write(a_, "a/x.userdb.txt", test::snapshotOf("x", {{"ni", kNi}}));
  write(a_, "b/y.userdb.txt", test::snapshotOf("y", {{"ni", kNi}}));
  a_.defaults->setStringMap(syncOf(a_).stateKey(), {{"b/y.userdb.txt", sha256Hex("old")},
                                                    {"c/kept.userdb.txt", sha256Hex("kept")}});
  DictionarySync sync = syncOf(a_);
  sync.http = hooked;
  run(a_, sync);
  EXPECT_EQ(takeRequests(), (std::vector<std::string>{"GET v1/files", "PUT v1/files/a/x.userdb.txt [new]"}));
  // Paths on neither side are never visited and keep their entries.
  EXPECT_EQ(record(a_), (std::map<std::string, std::string>{
                            {"a/x.userdb.txt", sha256Hex(*local(a_, "a/x.userdb.txt"))},
                            {"c/kept.userdb.txt", sha256Hex("kept")}}));
}

TEST_F(DictionarySyncRunTest, PendingImportSurvivesAFailingFinishMerge) {
  const std::string bytes = test::snapshotOf("luna", {{"ni", kNi}});
  server_->put(kPath, bytes);
  const std::string message = messageOf([&] {
    syncOf(a_).run([] {}, [] { throw AppError("The input method is busy."); });
  });
  EXPECT_EQ(message, "The input method is busy.");
  EXPECT_EQ(local(a_, kPath), bytes) << "the write stays";
  EXPECT_TRUE(pending(a_));
  EXPECT_FALSE(lastSuccess(a_));
  EXPECT_EQ(record(a_).at(kPath), sha256Hex(bytes));

  // A later run with nothing to transfer still asks for the import.
  run(a_);
  EXPECT_EQ(a_.merged, 1);
  EXPECT_FALSE(pending(a_));
  EXPECT_FALSE(a_.defaults->contains(syncOf(a_).stateKey() + "-pending-merge"));
  EXPECT_TRUE(lastSuccess(a_));
  run(a_);
  EXPECT_EQ(a_.merged, 1) << "asked once per write";
}

TEST_F(DictionarySyncRunTest, WithoutAMergeStepTheImportStaysPending) {
  const std::string bytes = test::snapshotOf("luna", {{"ni", kNi}});
  server_->put(kPath, bytes);
  syncOf(a_).run([] {}, {});
  EXPECT_EQ(local(a_, kPath), bytes);
  EXPECT_TRUE(pending(a_)) << "nobody asked the input method to import the write";
  EXPECT_TRUE(lastSuccess(a_));

  // The next run that can ask does, with nothing left to transfer.
  run(a_);
  EXPECT_EQ(a_.merged, 1);
  EXPECT_FALSE(pending(a_));
}

TEST_F(DictionarySyncRunTest, AFailureKeepsWhatEarlierPathsRecorded) {
  write(a_, "a/x.userdb.txt", test::snapshotOf("x", {{"ni", kNi}}));
  server_->put("b/y.userdb.txt", test::snapshotOf("y", {{"ni", kNi}}));
  a_.defaults->setStringMap(syncOf(a_).stateKey(), {{"b/y.userdb.txt", sha256Hex("old")}});
  server_->addFault("GET", "b/y.userdb.txt", SyncTestServer::Fault::wrongDigest());
  EXPECT_EQ(failure(a_), test::kRemoteChanged);
  EXPECT_EQ(record(a_), (std::map<std::string, std::string>{
                            {"a/x.userdb.txt", sha256Hex(*local(a_, "a/x.userdb.txt"))},
                            {"b/y.userdb.txt", sha256Hex("old")}}));
  EXPECT_EQ(local(a_, "b/y.userdb.txt"), std::nullopt) << "nothing written for that path";
  EXPECT_FALSE(pending(a_));
  EXPECT_EQ(a_.merged, 0);
  EXPECT_FALSE(lastSuccess(a_));
}

TEST_F(DictionarySyncRunTest, ASecondRunOnTheSameFolderFailsAtOnce) {
  fs::create_directories(a_.root);
  write(a_, kPath, test::snapshotOf("luna", {{"ni", kNi}}));
  std::promise<void> inPrepare;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<std::string> first = std::async(std::launch::async, [&] {
    return messageOf([&] {
      syncOf(a_).run(
          [&] {
            inPrepare.set_value();
            released.wait();
          },
          [] {});
    });
  });
  inPrepare.get_future().wait();

  Device second(a_.root);  // the same folder, another run's own state
  EXPECT_EQ(failure(second), test::kAlreadyRunning);
  EXPECT_EQ(second.prepared, 0);
  EXPECT_TRUE(server_->requests().empty()) << "the second run made no request";
  EXPECT_FALSE(lastSuccess(second));

  release.set_value();
  EXPECT_EQ(first.get(), "(no error)");
  EXPECT_EQ(server_->files().size(), 1u);
  // Released at the end: the next run takes the lock.
  EXPECT_EQ(failure(second), "(no error)");
}

TEST_F(DictionarySyncRunTest, AFileAtTheSyncFolderPathIsLeftAlone) {
  fs::create_directories(a_.root.parent_path());
  dir_.write("a/sync", "not a folder");
  EXPECT_NE(failure(a_), "(no error)");
  EXPECT_EQ(test::readAll(a_.root), "not a folder");
  EXPECT_EQ(a_.prepared, 0);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DictionarySyncRunTest, InvalidCredentialsTouchNothing) {
  for (const auto& change : std::vector<std::function<void(DictionarySync&)>>{
           [](DictionarySync& s) { s.key = "short"; },
           [](DictionarySync& s) { s.server = "http://sync.example.com/"; },
           [](DictionarySync& s) { s.server = "not a url"; },
       }) {
    DictionarySync sync = syncOf(a_);
    change(sync);
    EXPECT_EQ(failure(a_, sync), test::kBadCredentials);
  }
  EXPECT_FALSE(fs::exists(a_.root));
  EXPECT_EQ(a_.prepared, 0);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DictionarySyncRunTest, CancelledBeforePrepare) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(syncOf(a_).run([&] { ++a_.prepared; }, [] {}, stop.get_token()), Cancelled);
  EXPECT_EQ(a_.prepared, 0);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(messageOf([&] { SyncFolderLock::take(a_.root); }), "(no error)") << "lock released";
}

TEST_F(DictionarySyncRunTest, ServerRefusals) {
  write(a_, kPath, test::snapshotOf("luna", {{"ni", kNi}, {"hao", kHao, 1, 2}}));

  // A key the server does not accept.
  DictionarySync wrongKey = syncOf(a_);
  wrongKey.key = sha256Hex("another key");
  EXPECT_EQ(failure(a_, wrongKey), test::kRejectedKey);
  EXPECT_EQ(a_.prepared, 1) << "the export comes before the first request";

  // A stale base: another device uploaded between the manifest and ours.
  const std::string old = test::snapshotOf("luna", {{"ni", kNi}});
  server_->put(kPath, old);
  a_.defaults->setStringMap(syncOf(a_).stateKey(), {{kPath, sha256Hex(old)}});
  const std::string theirs = test::snapshotOf("luna", {{"shi", kShi}});
  auto hooked = std::make_shared<HookedHttpClient>(http_);
  hooked->before = [&](const HttpRequest& request) {
    if (request.method == "PUT") server_->put(kPath, theirs);
  };
  DictionarySync raced = syncOf(a_);
  raced.http = hooked;
  EXPECT_EQ(failure(a_, raced), test::kConflict);
  EXPECT_EQ(server_->files().at(kPath), theirs);
  EXPECT_EQ(record(a_).at(kPath), sha256Hex(old)) << "the failed path keeps its entry";
  // The next run sees both changed and merges.
  run(a_);
  const LearnedDictionary merged = LearnedDictionary::fromSnapshot(server_->files().at(kPath), "luna");
  EXPECT_TRUE(commitsOf(merged, kShi));
  EXPECT_TRUE(commitsOf(merged, kHao));
  EXPECT_EQ(local(a_, kPath), server_->files().at(kPath));

  // Any other status is worded by its number.
  server_->addFault("GET", "", SyncTestServer::Fault::unauthorized());
  EXPECT_EQ(failure(a_), test::kRejectedKey);
  // Sorted before the local file, so it is the first path visited.
  const std::string listed =
      "[{\"path\":\"aaa/missing.userdb.txt\",\"digest\":\"" + sha256Hex("x") + "\",\"size\":1}]";
  server_->addFault("GET", "", SyncTestServer::Fault::body(listed));
  EXPECT_EQ(failure(a_), localizedHTTPStatusMessage(404));
}

TEST_F(DictionarySyncRunTest, RedirectsAreNeverFollowed) {
  write(a_, kPath, test::snapshotOf("luna", {{"ni", kNi}}));
  server_->addFault("GET", "", SyncTestServer::Fault::redirect());
  EXPECT_EQ(failure(a_), localizedHTTPStatusMessage(302));
  server_->addFault("PUT", kPath, SyncTestServer::Fault::redirect());
  EXPECT_EQ(failure(a_), localizedHTTPStatusMessage(302));
  EXPECT_EQ(server_->redirectTargetHits(), 0);
  EXPECT_TRUE(server_->files().empty());
  EXPECT_FALSE(lastSuccess(a_));
}

TEST_F(DictionarySyncRunTest, DownloadsAreHeldToTheManifest) {
  const std::string bytes = test::snapshotOf("luna", {{"ni", kNi}});
  server_->put(kPath, bytes);
  DictionarySync small = syncOf(a_);
  small.limit = 4096;

  server_->addFault("GET", kPath, SyncTestServer::Fault::oversized(8 << 20));
  EXPECT_EQ(failure(a_, small), test::kRemoteChanged);
  server_->addFault("GET", kPath, SyncTestServer::Fault::wrongDigest());
  EXPECT_EQ(failure(a_, small), test::kRemoteChanged);
  server_->addFault("GET", kPath, SyncTestServer::Fault::dropConnection(10));
  EXPECT_EQ(failure(a_, small),
            "The network connection was interrupted. Please try again.");
  EXPECT_EQ(local(a_, kPath), std::nullopt);
  EXPECT_FALSE(pending(a_));
  EXPECT_EQ(a_.merged, 0);

  // Bytes that match their digest but are no snapshot are never written.
  const std::string broken = "#@/db_name\tluna\nni\t" + kNi + "\n";
  server_->put(kPath, broken);
  EXPECT_EQ(failure(a_, small), "Invalid learned word on line 2.");
  EXPECT_EQ(local(a_, kPath), std::nullopt);
  server_->put(kPath, "#@/db_name\tterra\n");
  EXPECT_EQ(failure(a_, small), test::kNameMismatch);
  EXPECT_EQ(local(a_, kPath), std::nullopt);

  server_->put(kPath, bytes);
  EXPECT_EQ(failure(a_, small), "(no error)");
  EXPECT_EQ(local(a_, kPath), bytes);
}

// What a reply may cost is fixed by the request: the manifest and the
// downloads are capped, upload replies are not kept, and every request has
// both time limits.
TEST_F(DictionarySyncRunTest, EveryRequestIsBoundedInBytesAndTime) {
  write(a_, "up/load.userdb.txt", test::snapshotOf("load", {{"ni", kNi}}));
  server_->put(kPath, test::snapshotOf("luna", {{"ni", kNi}}));
  std::vector<HttpRequest> sent;
  auto hooked = std::make_shared<HookedHttpClient>(http_);
  hooked->before = [&](const HttpRequest& request) { sent.push_back(request); };
  DictionarySync sync = syncOf(a_);
  sync.http = hooked;
  sync.limit = 5000;
  sync.idleTimeout = std::chrono::seconds(7);
  sync.requestDeadline = std::chrono::seconds(9);
  run(a_, sync);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].limit, RemoteFile::kManifestByteLimit);
  EXPECT_FALSE(sent[0].discardBody);
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].limit, 5000u);
  EXPECT_FALSE(sent[1].discardBody);
  EXPECT_EQ(sent[2].method, "PUT");
  EXPECT_TRUE(sent[2].discardBody);
  for (const HttpRequest& request : sent) {
    EXPECT_EQ(request.idleTimeout, std::chrono::seconds(7));
    EXPECT_EQ(request.deadline, std::chrono::seconds(9));
  }
  // The defaults: 45 seconds without data, five minutes in all.
  EXPECT_EQ(DictionarySync().idleTimeout, std::chrono::seconds(45));
  EXPECT_EQ(DictionarySync().requestDeadline, std::chrono::minutes(5));
}

TEST_F(DictionarySyncRunTest, ABadManifestFailsBeforeAnyFileIsReadOrSent) {
  // Reading this entry would fail with its own message, and this file would
  // be uploaded: neither may happen.
  fs::create_directories(a_.root / "dev/folder.userdb.txt");
  write(a_, "up/load.userdb.txt", test::snapshotOf("load", {{"ni", kNi}}));
  const std::string digest = sha256Hex("x");
  auto manifestOf = [](const std::string& path, const std::string& digest, std::int64_t size) {
    return "{\"path\":\"" + path + "\",\"digest\":\"" + digest + "\",\"size\":" +
           std::to_string(size) + "}";
  };
  const std::string entry = manifestOf(kPath, digest, 10);
  const std::string manifests[] = {
      "[" + manifestOf(kPath, digest, 0) + "]",
      "[" + manifestOf(kPath, digest, test::kLimit + 1) + "]",
      "[" + manifestOf("dev/sub/luna.userdb.txt", digest, 10) + "]",
      "[" + entry + "," + entry + "]",
      // A digest that would end the X-Base-Digest header and start another.
      "[" + manifestOf("up/load.userdb.txt", digest.substr(0, 40) + "\\r\\nX-Evil: 1", 10) + "]",
      "[" + manifestOf("up/load.userdb.txt", digest.substr(0, 63) + "\\n", 10) + "]",
  };
  for (const std::string& manifest : manifests) {
    SCOPED_TRACE(manifest);
    server_->clearFaults();
    server_->addFault("GET", "", SyncTestServer::Fault::body(manifest));
    takeRequests();
    EXPECT_EQ(failure(a_), test::kInvalidManifest);
    EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET v1/files"});
  }
  server_->clearFaults();
  server_->addFault("GET", "", SyncTestServer::Fault::oversized(RemoteFile::kManifestByteLimit + 1));
  EXPECT_EQ(failure(a_), test::kInvalidManifest);
  server_->addFault("GET", "", SyncTestServer::Fault::body("{\"files\":[]}"));
  EXPECT_NE(failure(a_), "(no error)");
  EXPECT_TRUE(server_->files().empty());
  EXPECT_FALSE(a_.defaults->contains(syncOf(a_).stateKey()));
}

TEST_F(DictionarySyncRunTest, ASlowServerCannotHoldTheLockForEver) {
  server_->put(kPath, test::snapshotOf("luna", {{"ni", kNi}}) + std::string(4000, '#'));
  const std::string timedOut = "The request timed out. Check your connection and try again.";

  // Steady trickle: only the overall deadline ends it.
  DictionarySync deadline = syncOf(a_);
  deadline.requestDeadline = std::chrono::milliseconds(300);
  server_->addFault("GET", kPath, SyncTestServer::Fault::trickle(std::chrono::milliseconds(5)));
  EXPECT_EQ(failure(a_, deadline), timedOut);
  EXPECT_EQ(messageOf([&] { SyncFolderLock::take(a_.root); }), "(no error)");

  // Long pauses: the idle rule ends it.
  DictionarySync idle = syncOf(a_);
  idle.idleTimeout = std::chrono::milliseconds(200);
  server_->clearFaults();
  server_->addFault("GET", kPath, SyncTestServer::Fault::trickle(std::chrono::seconds(2)));
  EXPECT_EQ(failure(a_, idle), timedOut);
  EXPECT_EQ(local(a_, kPath), std::nullopt);
  server_->clearFaults();
}

TEST_F(DictionarySyncRunTest, ALocalFileRewrittenMidRunKeepsItsNewBytes) {
  const std::string start = test::snapshotOf("luna", {{"ni", kNi}});
  const std::string server = test::snapshotOf("luna", {{"hao", kHao, 1, 2}});
  const std::string newer = test::snapshotOf("luna", {{"ni", kNi}, {"jie", kJie, 1, 7}});
  write(a_, kPath, test::snapshotOf("luna", {{"shi", kShi}}));
  server_->put(kPath, server);
  a_.defaults->setStringMap(syncOf(a_).stateKey(), {{kPath, sha256Hex(start)}});

  // The input method exports while the run downloads.
  auto hooked = std::make_shared<HookedHttpClient>(http_);
  hooked->before = [&](const HttpRequest& request) {
    if (request.method == "GET" && request.url.ends_with(kPath)) write(a_, kPath, newer);
  };
  DictionarySync racing = syncOf(a_);
  racing.http = hooked;
  EXPECT_EQ(failure(a_, racing), test::kLocalChanged);
  EXPECT_EQ(local(a_, kPath), newer);
  EXPECT_EQ(record(a_).at(kPath), sha256Hex(start));
  EXPECT_FALSE(pending(a_)) << "nothing was written";
  // The merge went up before the write was refused: the next run merges the
  // newer file with it and loses nothing.
  const LearnedDictionary uploaded = LearnedDictionary::fromSnapshot(server_->files().at(kPath), "luna");
  EXPECT_TRUE(commitsOf(uploaded, kShi));
  EXPECT_TRUE(commitsOf(uploaded, kHao));

  run(a_);
  const LearnedDictionary both = LearnedDictionary::fromSnapshot(*local(a_, kPath), "luna");
  for (const std::string& text : {kNi, kHao, kShi, kJie}) EXPECT_TRUE(commitsOf(both, text)) << text;
  EXPECT_EQ(server_->files().at(kPath), local(a_, kPath));
}

TEST_F(DictionarySyncRunTest, LinksAndOddEntriesInTheSyncFolder) {
  fs::create_directories(a_.root);
  fs::create_directories(dir_ / "outside");
  const std::string theirs = test::snapshotOf("luna", {{"ni", kNi}});
  dir_.write("outside/luna.userdb.txt", theirs);
  fs::create_directory_symlink(dir_ / "outside", a_.root / "dev");

  // A linked folder is passed over while listing...
  run(a_);
  EXPECT_TRUE(server_->files().empty());
  // ...but a server path through it is refused.
  server_->put(kPath, test::snapshotOf("luna", {{"hao", kHao}}));
  EXPECT_EQ(failure(a_), test::kSymbolicLink);
  EXPECT_EQ(test::readAll(dir_ / "outside/luna.userdb.txt"), theirs);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);

  // Inside a real folder, entries are taken by name.
  server_->remove(kPath);
  fs::remove(a_.root / "dev");
  fs::create_directories(a_.root / "dev/folder.userdb.txt");
  EXPECT_EQ(failure(a_), test::sizeMessage("folder.userdb.txt"));
  fs::remove(a_.root / "dev/folder.userdb.txt");
  fs::create_symlink(dir_ / "outside/luna.userdb.txt", a_.root / "dev/link.userdb.txt");
  EXPECT_EQ(failure(a_), test::kSymbolicLink);
  fs::remove(a_.root / "dev/link.userdb.txt");
  ASSERT_EQ(::mkfifo((a_.root / "dev/fifo.userdb.txt").c_str(), 0600), 0);
  EXPECT_EQ(failure(a_), test::sizeMessage("fifo.userdb.txt"));
  EXPECT_TRUE(server_->files().empty());

  // A link in the sync folder's own place is the user's choice.
  fs::remove(a_.root / "dev/fifo.userdb.txt");
  write(a_, kPath, theirs);
  DictionarySync linked = syncOf(a_);
  fs::create_directory_symlink(a_.root, dir_ / "root-link");
  linked.root = dir_ / "root-link";
  EXPECT_EQ(failure(a_, linked), "(no error)");
  EXPECT_EQ(server_->files().at(kPath), theirs);
}

TEST_F(DictionarySyncRunTest, AMergeLargerThanTheLimitIsRefused) {
  const std::string mine = test::snapshotOf("luna", {{"ni", kNi}, {"hao", kHao}});
  const std::string theirs = test::snapshotOf("luna", {{"shi", kShi}, {"jie", kJie}});
  write(a_, kPath, mine);
  server_->put(kPath, theirs);
  DictionarySync small = syncOf(a_);
  small.limit = static_cast<std::int64_t>(std::max(mine.size(), theirs.size()) + 8);
  EXPECT_EQ(failure(a_, small), test::sizeMessage("luna.userdb.txt"));
  EXPECT_EQ(local(a_, kPath), mine);
  EXPECT_EQ(server_->files().at(kPath), theirs);
}

// The same two-way sync over the other transports.
TEST(DictionarySyncTransportTest, HttpsAndIpv6Loopback) {
  test::EnglishInterface english;
  std::vector<SyncTestServer::Transport> transports = {SyncTestServer::Transport::kHttps};
  if (SyncTestServer::ipv6LoopbackAvailable()) {
    transports.push_back(SyncTestServer::Transport::kHttp6);
  } else {
    std::cout << "[::1] is not available here: only https is tested\n";
  }
  for (SyncTestServer::Transport transport : transports) {
    SyncTestServer server(transport);
    SCOPED_TRACE(server.baseUrl());
    test::TempDir dir;
    std::shared_ptr<HttpClient> http = makeCurlHttpClient({server.caFile()});
    auto syncIn = [&](const fs::path& root) {
      DictionarySync sync;
      sync.server = server.baseUrl();
      sync.key = server.key();
      sync.root = root;
      sync.limit = test::kLimit;
      sync.http = http;
      sync.defaults = makeMemoryUserDefaults();
      return sync;
    };
    const std::string bytes = test::snapshotOf("luna", {{"ni", kNi}});
    dir.write("a/dev/luna.userdb.txt", bytes);
    const DictionarySync a = syncIn(dir / "a");
    ASSERT_TRUE(a.hasValidCredentials());
    EXPECT_EQ(messageOf([&] { a.run({}, {}); }), "(no error)");
    EXPECT_EQ(messageOf([&] { syncIn(dir / "b").run({}, {}); }), "(no error)");
    EXPECT_EQ(test::readAll(dir / "b/dev/luna.userdb.txt"), bytes);
  }
  // Without the test's certificate authority the server is not trusted.
  SyncTestServer server(SyncTestServer::Transport::kHttps);
  test::TempDir dir;
  DictionarySync untrusted;
  untrusted.server = server.baseUrl();
  untrusted.key = server.key();
  untrusted.root = dir / "a";
  untrusted.limit = test::kLimit;
  untrusted.http = makeCurlHttpClient();
  untrusted.defaults = makeMemoryUserDefaults();
  EXPECT_EQ(messageOf([&] { untrusted.run({}, {}); }),
            "Secure connection failed (SSL/TLS). Check your device time, VPN, or proxy settings.");
}

}  // namespace
}  // namespace vexo

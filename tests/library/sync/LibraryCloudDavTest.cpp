// The library cloud sync of two devices through a real WebDAV server on
// loopback (Apache mod_dav, and lighttpd mod_webdav with its lock
// database), configured as a user configures it: the address and user name
// in the settings, the password in the keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "kit/RealDavServer.h"
#include "kit/MemorySecretStore.h"
#include "kit/TempDir.h"
#include "library/sync/LibraryCloud.h"
#include "library/sync/LibraryCloudFixture.h"
#include "library/LibraryInstallation.h"
#include "library/SelectionFiles.h"
#include "library/package/LibraryArchive.h"
#include "platform/net/CloudRecordFormat.h"
#include "platform/CloudError.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Kind = LibraryCloud::Kind;
using test::DavServerKind;
using test::RealDavServer;
using test::MemoryDevice;

const std::string kLuna = "rime-jit-selected-luna.tsv";
const std::string kCangjie = "rime-jit-selected-cangjie.tsv";

// One computer: its own settings, sync storage and Rime data folder.
struct Computer {
  Computer(const fs::path& root, const RealDavServer& server)
      : storage(root / "storage"), data(root / "data"), defaults(makeMemoryUserDefaults()) {
    fs::create_directories(data);
    defaults->setString(LibraryCloud::kAddressKey, server.baseUrl());
    defaults->setString(LibraryCloud::kUserKey, server.user());
    cloud = std::make_unique<LibraryCloud>(LibraryCloud::Environment{defaults, nullptr});
  }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(data / name, std::ios::binary) << bytes;
  }
  std::optional<library::SelectionSet> lines(const std::string& name) const {
    FilesMap files = library::loadSelectionFiles(data);
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return library::parseSelectionSet(&it->second);
  }

  // The resource library as the companion syncs it: the selection files of
  // the data folder, written back through the library file writer.
  void syncResources(std::function<void()> beforeValidate = nullptr) {
    LibraryCloud::Operations operations{
        .snapshot = [this] { return library::loadSelectionFiles(data); },
        .validate =
            [&](const FilesMap& merged) {
              if (beforeValidate) std::exchange(beforeValidate, nullptr)();
              library::validateSelectionFiles(merged);
            },
        .apply =
            [this](const FilesMap& base, const FilesMap& next) {
              LibraryInstallation::ExpectedFiles expected(base.begin(), base.end());
              LibraryInstallation::writeFiles(library::applySelectionFiles(data, base, next), expected);
            },
    };
    cloud->sync(Kind::wordTables, storage, {}, operations);
  }

  void sync(Kind kind, MemoryDevice& device, std::span<const LibraryResolution> resolutions = {}) {
    cloud->sync(kind, storage, resolutions, device.operations());
  }

  fs::path storage;
  fs::path data;
  std::shared_ptr<UserDefaults> defaults;
  std::unique_ptr<LibraryCloud> cloud;
};

class LibraryCloudDavBase : public ::testing::Test {
 protected:
  void start(DavServerKind kind) {
    if (auto reason = RealDavServer::unavailableReason(kind)) GTEST_SKIP() << *reason;
    fs::create_directories(temp_ / "tmp");
    // The locks a device holds are kept in its data home.
    dataHome_ = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (temp_ / "data-home").string());
    server_ = std::make_unique<RealDavServer>(kind);
    // Payload files go to a folder of this test (the server's own folder
    // must stay reachable by the user it serves as, so it is made first).
    tmpdir_ = std::make_unique<test::ScopedEnv>("TMPDIR", (temp_ / "tmp").string());
    secrets_->save(server_->password(), LibraryCloud::passwordQuery());
    SecretStore::setStandard(secrets_);
    a_ = std::make_unique<Computer>(temp_ / "a", *server_);
    b_ = std::make_unique<Computer>(temp_ / "b", *server_);
  }
  void TearDown() override {
    HttpClient::setShared(nullptr);
    SecretStore::setStandard(nullptr);
    tmpdir_.reset();
    dataHome_.reset();
  }

  fs::path recordFile(Kind kind) const {
    return server_->dataFolder() / LibraryCloud::containerIdentifier() / LibraryCloud::recordName(kind);
  }
  // The lines of the selection file in the resource library's revision on
  // the server, read from the record's file.
  library::SelectionSet serverLines() const {
    const std::string bytes = test::readAll(recordFile(Kind::wordTables));
    const CloudRecordFormat::Header header = CloudRecordFormat::parseHeader(bytes);
    const FilesMap files = library::LibraryArchive::decode(bytes.substr(header.size),
                                                           LibraryCloud::limit(Kind::wordTables));
    auto found = files.find(kLuna);
    if (found == files.end()) return {};
    return library::parseSelectionSet(&found->second).value_or(library::SelectionSet{});
  }
  std::size_t temporaryFiles() const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp_ / "tmp")) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }

  test::TempDir temp_;
  std::unique_ptr<test::ScopedEnv> tmpdir_;
  std::unique_ptr<test::ScopedEnv> dataHome_;
  std::shared_ptr<test::MemorySecretStore> secrets_ = std::make_shared<test::MemorySecretStore>();
  std::unique_ptr<RealDavServer> server_;
  std::unique_ptr<Computer> a_, b_;
};

class LibraryCloudDavTest : public LibraryCloudDavBase, public ::testing::WithParamInterface<DavServerKind> {
 protected:
  void SetUp() override { start(GetParam()); }
};

std::string serverName(const ::testing::TestParamInfo<DavServerKind>& info) {
  return test::davServerName(info.param);
}

TEST_P(LibraryCloudDavTest, SelectionFilesOfTwoComputersConverge) {
  a_->write(kLuna, "ni\t你\n");
  b_->write(kLuna, "hao\t好\n");
  b_->write(kCangjie, "a\t日\n");

  a_->syncResources();
  EXPECT_TRUE(fs::exists(recordFile(Kind::wordTables)));
  b_->syncResources();
  a_->syncResources();

  for (Computer* computer : {a_.get(), b_.get()}) {
    EXPECT_EQ(computer->lines(kLuna), (library::SelectionSet{"hao\t好", "ni\t你"}));
    EXPECT_EQ(computer->lines(kCangjie), (library::SelectionSet{"a\t日"}));
  }
  // A line only gained is appended after what the engine wrote.
  EXPECT_EQ(test::readAll(a_->data / kLuna), "ni\t你\nhao\t好\n");
  EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_P(LibraryCloudDavTest, LearnedWordsOfTwoComputersMergeWordByWord) {
  const std::string path = "Learned/mac/luna_pinyin.userdb.txt";
  MemoryDevice one, two;
  one.files[path] = {test::learnedSnapshot("luna_pinyin", {{"ni", "你"}}), false};
  two.files[path] = {test::learnedSnapshot("luna_pinyin", {{"hao", "好"}}), false};
  a_->sync(Kind::learned, one);
  b_->sync(Kind::learned, two);
  a_->sync(Kind::learned, one);
  EXPECT_EQ(test::wordsOf(one.files.at(path).data), (std::set<std::string>{"你", "好"}));
  EXPECT_EQ(test::wordsOf(two.files.at(path).data), (std::set<std::string>{"你", "好"}));
}

TEST_P(LibraryCloudDavTest, ConcurrentSaveOfTheOtherComputerIsDetectedAndMerged) {
  a_->write(kLuna, "ni\t你\n");
  b_->write(kLuna, "hao\t好\n");
  // B saves its revision after A read the record's tag and before A saves.
  int bRuns = 0;
  a_->syncResources([&] {
    b_->syncResources();
    ++bRuns;
  });
  EXPECT_EQ(bRuns, 1);
  EXPECT_EQ(a_->lines(kLuna), (library::SelectionSet{"hao\t好", "ni\t你"}));
  b_->syncResources();
  EXPECT_EQ(b_->lines(kLuna), (library::SelectionSet{"hao\t好", "ni\t你"}));
}

// The real HTTP client, holding the first write of each computer to the
// resource library's record until the other's is ready too: the two saves
// of a round reach the server at the same moment. A computer that never
// comes is not waited for past a bound.
class SaveMeeting final : public HttpClient {
 public:
  explicit SaveMeeting(std::string recordUrl) : recordUrl_(std::move(recordUrl)) {}

  // From now on, the next write of each of two threads waits for the other.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    met_.clear();
  }

  HttpResponse send(const HttpRequest& request, std::stop_token stop) override {
    if ((request.method == "PUT" || request.method == "LOCK") && request.url == recordUrl_) {
      std::unique_lock lock(mutex_);
      if (armed_ && met_.size() < 2 && met_.insert(std::this_thread::get_id()).second) {
        arrived_.notify_all();
        arrived_.wait_for(lock, std::chrono::seconds(30), [this] { return met_.size() == 2; });
      }
    }
    return real_->send(request, std::move(stop));
  }

 private:
  const std::string recordUrl_;
  const std::shared_ptr<HttpClient> real_ = makeCurlHttpClient();
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool armed_ = false;
  std::set<std::thread::id> met_;
};

// Both computers pick new words and save their revisions at the same
// moment, round after round. Each round's revision must hold both words (the
// loser of the two saves tried again over the winner's revision), and in the
// end both computers hold every line.
TEST_P(LibraryCloudDavTest, TwoComputersSavingAtOnceKeepEveryLine) {
  constexpr int kRounds = 20;
  int lostUpdates = 0;
  library::SelectionSet expected;
  a_->write(kLuna, "ni\t你\n");
  expected.insert("ni\t你");
  a_->syncResources();
  b_->syncResources();
  auto meeting = std::make_shared<SaveMeeting>(server_->baseUrl() + LibraryCloud::containerIdentifier() + "/" +
                                               LibraryCloud::recordName(Kind::wordTables));
  HttpClient::setShared(meeting);
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = "a" + std::to_string(round) + "\t甲" + std::to_string(round);
    const std::string b = "b" + std::to_string(round) + "\t乙" + std::to_string(round);
    expected.insert(a);
    expected.insert(b);
    a_->write(kLuna, test::readAll(a_->data / kLuna) + a + "\n");
    b_->write(kLuna, test::readAll(b_->data / kLuna) + b + "\n");
    meeting->arm();
    std::string failures[2];
    const auto sync = [](Computer& computer, std::string& failure) {
      try {
        computer.syncResources();
      } catch (const std::exception& error) {
        failure = error.what();
      }
    };
    std::thread other([&] { sync(*b_, failures[1]); });
    sync(*a_, failures[0]);
    other.join();
    EXPECT_EQ(failures[0], "") << "round " << round;
    EXPECT_EQ(failures[1], "") << "round " << round;
    const library::SelectionSet saved = serverLines();
    if (!saved.count(a) || !saved.count(b)) ++lostUpdates;
  }
  HttpClient::setShared(nullptr);
  EXPECT_EQ(lostUpdates, 0) << "rounds of " << kRounds << " in which one computer's save replaced the other's";
  a_->syncResources();
  b_->syncResources();
  a_->syncResources();
  for (Computer* computer : {a_.get(), b_.get()}) {
    const std::optional<library::SelectionSet> lines = computer->lines(kLuna);
    ASSERT_TRUE(lines.has_value());
    std::vector<std::string> missing;
    std::set_difference(expected.begin(), expected.end(), lines->begin(), lines->end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " lines lost, the first: "
                                 << (missing.empty() ? "" : missing.front());
  }
}

class LibraryCloudDavConflictTest : public LibraryCloudDavBase,
                                    public ::testing::WithParamInterface<std::tuple<DavServerKind, bool>> {
 protected:
  void SetUp() override { start(std::get<0>(GetParam())); }
};

TEST_P(LibraryCloudDavConflictTest, ConflictSurfacesAndResolvesEitherWay) {
  const bool useLocal = std::get<1>(GetParam());
  MemoryDevice one, two;
  one.files["custom.yaml"] = {"a: 1\n", false};
  a_->sync(Kind::wordTables, one);
  b_->sync(Kind::wordTables, two);
  ASSERT_EQ(two.files, one.files);
  one.files["custom.yaml"].data = "a: one\n";
  two.files["custom.yaml"].data = "a: two\n";
  b_->sync(Kind::wordTables, two);

  std::optional<LibraryConflict> conflict;
  try {
    a_->sync(Kind::wordTables, one);
  } catch (const LibraryConflict& found) {
    conflict = found;
  }
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->path(), "custom.yaml");
  EXPECT_EQ(one.files.at("custom.yaml").data, "a: one\n");

  const LibraryResolution resolution{*conflict, useLocal};
  a_->sync(Kind::wordTables, one, std::span(&resolution, 1));
  b_->sync(Kind::wordTables, two);
  const std::string chosen = useLocal ? "a: one\n" : "a: two\n";
  EXPECT_EQ(one.files.at("custom.yaml").data, chosen);
  EXPECT_EQ(two.files.at("custom.yaml").data, chosen);
}

INSTANTIATE_TEST_SUITE_P(BothWays, LibraryCloudDavConflictTest,
                         ::testing::Combine(::testing::Values(DavServerKind::apache, DavServerKind::lighttpd),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(test::davServerName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "_local" : "_cloud");
                         });

TEST_P(LibraryCloudDavTest, WrongPasswordIsSignIn) {
  secrets_->save("wrong password", LibraryCloud::passwordQuery());
  a_->write(kLuna, "ni\t你\n");
  try {
    a_->syncResources();
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(),
              localizedString("signInToSync", "Sign in to iCloud in Settings to sync this library."));
  }
  EXPECT_FALSE(fs::exists(a_->storage));
  EXPECT_FALSE(fs::exists(recordFile(Kind::wordTables)));
}

TEST_P(LibraryCloudDavTest, ServerStoppingMidRunIsUnavailableAndLeavesNothingPartial) {
  b_->write(kLuna, "hao\t好\n");
  b_->syncResources();
  a_->write(kLuna, "ni\t你\n");
  try {
    a_->syncResources([&] { server_->stop(); });
    FAIL();
  } catch (const CloudError& error) {
    EXPECT_TRUE(error.code() == CloudError::kNetworkUnavailable ||
                error.code() == CloudError::kNetworkFailure)
        << error.code() << " " << error.what();
  }
  EXPECT_EQ(test::readAll(a_->data / kLuna), "ni\t你\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(a_->data), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(a_->storage), fs::directory_iterator()), 0);
  EXPECT_TRUE(a_->defaults->contains("cloud-attempt-wordTables"));
  EXPECT_FALSE(a_->defaults->contains("cloud-success-wordTables"));
  EXPECT_EQ(temporaryFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, LibraryCloudDavTest,
                         ::testing::Values(DavServerKind::apache, DavServerKind::lighttpd), serverName);

}  // namespace
}  // namespace vexo

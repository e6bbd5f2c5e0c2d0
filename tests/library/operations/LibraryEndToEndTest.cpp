// What a user does with the library, end to end with real parts: the real
// Fcitx5 with librime inside it, the loopback sync server, Apache WebDAV.
// Devices take turns: each has its own home (Fcitx5Session points HOME, the
// XDG folders and the session bus at it), user defaults and keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/ApacheDavServer.h"
#include "kit/FakeInputMethod.h"
#include "kit/Fcitx5Session.h"
#include "kit/InstallationHome.h"
#include "kit/MemorySecretStore.h"
#include "kit/SyncTestServer.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/learned/LearnedDictionary.h"
#include "library/learned/LearnedFolder.h"
#include "library/sync/LibraryCloud.h"
#include "library/LibraryOperations.h"
#include "library/LibraryStatus.h"
#include "library/SelectionFiles.h"
#include "library/sync/SyncKeychain.h"
#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceMonitor.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fcitx5Session;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> learnedWordsIn(const fs::path& syncFolder) {
  return LibraryOperations::learnedWords(library::readLearnedFiles(syncFolder));
}

// One device's settings and keyring, installed as the process's own for
// the life of the object.
class Device {
 public:
  Device() {
    UserDefaults::setStandard(defaults);
    SecretStore::setStandard(secrets);
  }
  ~Device() {
    SecretStore::setStandard(nullptr);
    UserDefaults::setStandard(nullptr);
  }
  void useServer(const test::SyncTestServer& server) {
    defaults->setString("learnedSyncService", "server");
    defaults->setString("server", server.baseUrl());
    SyncKeychain::save(server.key(), SyncKeychain::query());
  }
  void useWebDav(const test::ApacheDavServer& server) {
    defaults->setString(LibraryCloud::kAddressKey, server.baseUrl());
    defaults->setString(LibraryCloud::kUserKey, server.user());
    secrets->save(server.password(), LibraryCloud::passwordQuery());
  }

  std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
};

class LibraryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real front end answers every request.
    InputMethodNotifier::setShared(nullptr);
    InputSourceMonitor::setShared(nullptr);
  }
  void TearDown() override {
    InputMethodNotifier::setShared(nullptr);
    InputSourceMonitor::setShared(nullptr);
  }

  static void skipWithoutFcitx5() {
    if (std::string why = Fcitx5Session::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // One manual sync through a status of its own, as "Sync now" does.
  std::unique_ptr<LibraryStatus> syncNow() {
    auto status = std::make_unique<LibraryStatus>(&operations_);
    bool over = false;
    status->sync(true, [&] { over = true; });
    EXPECT_TRUE(loop_.runUntil([&] { return over; }, 120s));
    return status;
  }

  test::EnglishInterface english_;
  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  LibraryOperations operations_;
};

// A snapshot from another device, holding one word under one code.
std::string otherDeviceSnapshot(const std::string& code, const std::string& text) {
  LearnedDictionary dictionary{"luna_pinyin", {LearnedWord{code, text, 9, 3.0, 7}}, 7};
  return dictionary.snapshotData("other-device");
}

TEST_F(LibraryEndToEndTest, DeletedWordIsNoLongerOffered) {
  skipWithoutFcitx5();
  Fcitx5Session fcitx({.installationId = "device-a"});
  Device device;
  // A word only this user has: learned on another device, imported by
  // Rime's own sync.
  fs::create_directories(fcitx.syncFolder() / "other-device");
  file::writeFileAtomically(fcitx.syncFolder() / "other-device/luna_pinyin.userdb.txt",
                            otherDeviceSnapshot("ce shi", "厠獅"));
  fcitx.requestSync();
  ASSERT_EQ(fcitx.candidates("ceshi").front(), "厕狮");
  ASSERT_TRUE(contains(learnedWordsIn(fcitx.syncFolder()), "厠獅"));

  operations_.deleteLearnedWord("厠獅");
  fcitx.waitForRime();
  EXPECT_FALSE(contains(fcitx.candidates("ceshi"), "厕狮"));
  EXPECT_FALSE(contains(learnedWordsIn(fcitx.syncFolder()), "厠獅"));
  // Rime's own export now carries the deletion too.
  const std::string exported =
      *file::readFile(fcitx.syncFolder() / "device-a/luna_pinyin.userdb.txt", 1 << 20);
  for (const LearnedWord& word : LearnedDictionary::fromSnapshot(exported, "luna_pinyin").words) {
    if (word.text == "厠獅") {
      EXPECT_LT(word.commits, 0);
    }
  }
}

TEST_F(LibraryEndToEndTest, TypedWordsReachAnotherDeviceThroughTheSyncServer) {
  skipWithoutFcitx5();
  test::SyncTestServer server;
  {
    Fcitx5Session fcitx({.installationId = "device-a"});
    Device device;
    device.useServer(server);
    ASSERT_EQ(fcitx.type("ceshi "), "测试");
    std::unique_ptr<LibraryStatus> status = syncNow();
    EXPECT_EQ(status->learnedMessage.get(), "");
    EXPECT_EQ(status->revision.get(), 1);
    EXPECT_EQ(server.files().count("device-a/luna_pinyin.userdb.txt"), 1u);
  }
  {
    Fcitx5Session fcitx({.installationId = "device-b"});
    Device device;
    device.useServer(server);
    std::unique_ptr<LibraryStatus> status = syncNow();
    EXPECT_EQ(status->learnedMessage.get(), "");
    // The run wrote device A's snapshot and asked Rime to import it: Rime's
    // own export on this device now holds the word typed on the other.
    EXPECT_TRUE(Fcitx5Session::waitForFile(
        fcitx.syncFolder() / "device-b/luna_pinyin.userdb.txt",
        [](const std::string& text) { return text.find("測試") != std::string::npos; }));
    EXPECT_TRUE(contains(learnedWordsIn(fcitx.syncFolder()), "測試"));
  }
}

TEST_F(LibraryEndToEndTest, WordsAndSelectionsConvergeThroughWebDav) {
  skipWithoutFcitx5();
  if (auto why = test::ApacheDavServer::unavailableReason()) GTEST_SKIP() << *why;
  test::ApacheDavServer server;
  {
    Fcitx5Session fcitx({.installationId = "device-a"});
    Device device;
    device.useWebDav(server);
    ASSERT_EQ(fcitx.type("ceshi "), "测试");
    file::writeFileAtomically(fcitx.rimeFolder() / "rime-jit-selected-luna.tsv", "ceshi\t测试\n");
    std::unique_ptr<LibraryStatus> status = syncNow();
    EXPECT_EQ(status->resourceMessage.get(), "");
    EXPECT_EQ(status->learnedMessage.get(), "");
    EXPECT_EQ(status->revision.get(), 2);
  }
  {
    Fcitx5Session fcitx({.installationId = "device-b"});
    Device device;
    device.useWebDav(server);
    file::writeFileAtomically(fcitx.rimeFolder() / "rime-jit-selected-luna.tsv", "nihao\t你好\n");
    std::unique_ptr<LibraryStatus> status = syncNow();
    EXPECT_EQ(status->resourceMessage.get(), "");
    EXPECT_EQ(status->learnedMessage.get(), "");
    // Both devices' selections, as one line set.
    const FilesMap selections = library::loadSelectionFiles(fcitx.rimeFolder());
    ASSERT_EQ(selections.count("rime-jit-selected-luna.tsv"), 1u);
    const std::string& lines = selections.at("rime-jit-selected-luna.tsv").data;
    EXPECT_NE(lines.find("ceshi\t测试\n"), std::string::npos);
    EXPECT_NE(lines.find("nihao\t你好\n"), std::string::npos);
    EXPECT_TRUE(Fcitx5Session::waitForFile(
        fcitx.syncFolder() / "device-b/luna_pinyin.userdb.txt",
        [](const std::string& text) { return text.find("測試") != std::string::npos; }));
  }
}

// The resource library alone, on two homes without a front end: a path one
// device removed and the other changed waits for the user's choice.
class ResourceConflictTest : public LibraryEndToEndTest {
 protected:
  // No front end runs for these homes: nothing may reach one the machine
  // runs for its own user.
  void SetUp() override {
    InputMethodNotifier::setShared(notifier_);
    monitor_->set(InputSource{"keyboard", std::nullopt});
    InputSourceMonitor::setShared(monitor_);
  }

  std::shared_ptr<test::RecordingInputMethodNotifier> notifier_ =
      std::make_shared<test::RecordingInputMethodNotifier>();
  std::shared_ptr<test::FakeInputSourceMonitor> monitor_ =
      std::make_shared<test::FakeInputSourceMonitor>();

  // A device's home: the Rime folder and this application's data folder.
  struct Home {
    test::TempDir dir;
    std::optional<test::ScopedEnv> home, dataHome;
    Home() { fs::create_directories(rimeFolder()); }
    fs::path rimeFolder() const { return dir / "home/.local/share/fcitx5/rime"; }
    void enter() {
      home.emplace("HOME", (dir / "home").string());
      dataHome.emplace("XDG_DATA_HOME", std::nullopt);
    }
    void leave() {
      dataHome.reset();
      home.reset();
    }
  };

  std::unique_ptr<LibraryStatus> syncAs(Home& home, Device& device) {
    home.enter();
    UserDefaults::setStandard(device.defaults);
    SecretStore::setStandard(device.secrets);
    std::unique_ptr<LibraryStatus> status = syncNow();
    home.leave();
    return status;
  }
};

TEST_F(ResourceConflictTest, BothChoicesSettleAConflict) {
  if (auto why = test::ApacheDavServer::unavailableReason()) GTEST_SKIP() << *why;
  const std::string file = "rime-jit-selected-luna.tsv";
  for (const bool useLocal : {true, false}) {
    SCOPED_TRACE(useLocal ? "keep the local removal" : "take the shared change");
    test::ApacheDavServer server;
    Home a, b;
    Device deviceA, deviceB;
    deviceA.useWebDav(server);
    deviceB.useWebDav(server);

    file::writeFileAtomically(a.rimeFolder() / file, "a\t1\n");
    syncAs(a, deviceA);
    syncAs(b, deviceB);
    ASSERT_TRUE(fs::exists(b.rimeFolder() / file));
    // B changes the file, A removes it.
    file::writeFileAtomically(b.rimeFolder() / file, "a\t1\nb\t2\n");
    syncAs(b, deviceB);
    fs::remove(a.rimeFolder() / file);

    a.enter();
    UserDefaults::setStandard(deviceA.defaults);
    SecretStore::setStandard(deviceA.secrets);
    std::unique_ptr<LibraryStatus> status = syncNow();
    ASSERT_TRUE(status->conflict.get());
    EXPECT_EQ(status->conflict.get()->path(), file);
    EXPECT_FALSE(status->conflict.get()->local());
    EXPECT_EQ(status->resourceMessage.get(), "");

    bool over = false;
    status->resolve(useLocal, [&] { over = true; });
    ASSERT_TRUE(loop_.runUntil([&] { return over; }, 120s));
    EXPECT_FALSE(status->conflict.get());
    EXPECT_TRUE(status->resolutions().empty());
    EXPECT_EQ(status->resourceMessage.get(), "");
    EXPECT_EQ(fs::exists(a.rimeFolder() / file), !useLocal);
    a.leave();

    // The other device follows the choice.
    syncAs(b, deviceB);
    EXPECT_EQ(fs::exists(b.rimeFolder() / file), !useLocal);
  }
}

}  // namespace
}  // namespace vexo

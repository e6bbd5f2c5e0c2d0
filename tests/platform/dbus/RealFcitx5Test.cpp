// The input-method layers and the Rime behaviour the system relies on,
// against the real Fcitx5 with its Rime addon (started privately per test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/Fcitx5Session.h"
#include "kit/PrivateSessionBus.h"
#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceMonitor.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::Fcitx5Session;

class RealFcitx5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Fcitx5Session::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// A snapshot line of a learned word: its code (with librime's trailing
// space), then the text as luna_pinyin's dictionary spells it (traditional).
auto holdsEntry(const std::string& code, const std::string& text) {
  return [line = code + " \t" + text + "\t"](const std::string& snapshot) {
    return snapshot.find(line) != std::string::npos;
  };
}

TEST_F(RealFcitx5Test, TypedWordsReachThisInstallationsSnapshotOnSync) {
  Fcitx5Session fcitx5({.installationId = "vexo-test-host"});
  EXPECT_EQ(fcitx5.installationId(), "vexo-test-host");
  EXPECT_EQ(fcitx5.syncFolder(), fcitx5.rimeFolder() / "sync");

  EXPECT_EQ(fcitx5.type("ceshi "), "测试");
  fcitx5.requestSync();
  const fs::path snapshot = fcitx5.syncFolder() / "vexo-test-host/luna_pinyin.userdb.txt";
  EXPECT_TRUE(Fcitx5Session::waitForFile(snapshot, holdsEntry("ce shi", "測試")))
      << snapshot << "\n"
      << fcitx5.log();
}

// Another device's snapshot in the sync folder is merged on sync: its word
// becomes Rime's first choice here.
TEST_F(RealFcitx5Test, SyncMergesOtherDevicesSnapshots) {
  Fcitx5Session fcitx5;
  const std::vector<std::string> before = fcitx5.candidates("ceshi");
  ASSERT_FALSE(before.empty());
  EXPECT_NE(before.front(), "厕狮");

  fs::create_directories(fcitx5.syncFolder() / "other-device");
  std::ofstream(fcitx5.syncFolder() / "other-device/luna_pinyin.userdb.txt")
      << "# Rime user dictionary\n#@/db_name\tluna_pinyin\n#@/db_type\tuserdb\n"
         "#@/rime_version\t1.8.5\n#@/tick\t7\n#@/user_id\tother-device\n"
         "ce shi \t厠獅\tc=9 d=3 t=7\n";
  fcitx5.requestSync();

  const std::vector<std::string> offered = fcitx5.candidates("ceshi");
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.front(), "厕狮");
  // What was merged is part of this installation's own snapshot too.
  EXPECT_TRUE(Fcitx5Session::waitForFile(
      fcitx5.syncFolder() / fcitx5.installationId() / "luna_pinyin.userdb.txt",
      holdsEntry("ce shi", "厠獅")));
}

TEST_F(RealFcitx5Test, CurrentSourceFollowsTheFocusedContextsInputMethod) {
  Fcitx5Session fcitx5;
  auto monitor = makeFcitx5InputSourceMonitor();
  struct Step {
    std::string inputMethod;
    std::string identifier;
    std::optional<std::string> bundleIdentifier;
  };
  const Step steps[] = {
      {"rime", InputSourceMonitor::kRimeIdentifier, InputSourceMonitor::kRimeIdentifier},
      {"keyboard-us", "keyboard-us", std::nullopt},
      {"rime", InputSourceMonitor::kRimeIdentifier, InputSourceMonitor::kRimeIdentifier},
  };
  for (const Step& step : steps) {
    fcitx5.setInputMethod(step.inputMethod);
    std::optional<InputSource> source = monitor->current();
    ASSERT_TRUE(source.has_value()) << step.inputMethod;
    EXPECT_EQ(source->identifier, step.identifier);
    EXPECT_EQ(source->bundleIdentifier, step.bundleIdentifier);
  }
}

// Both requests reach the real Fcitx5 and take effect there; on a bus
// without one, the notifier says nobody received them.
TEST_F(RealFcitx5Test, NotifierRequestsTakeEffectInFcitx5) {
  using Delivery = InputMethodNotifier::Delivery;
  using Request = InputMethodNotifier::Request;
  Fcitx5Session fcitx5;
  auto notifier = makeFcitx5InputMethodNotifier();

  EXPECT_EQ(fcitx5.type("ceshi "), "测试");
  EXPECT_EQ(notifier->post(Request::sync), Delivery::delivered);
  EXPECT_TRUE(Fcitx5Session::waitForFile(
      fcitx5.syncFolder() / fcitx5.installationId() / "luna_pinyin.userdb.txt",
      holdsEntry("ce shi", "測試")))
      << fcitx5.log();
  fcitx5.waitForRime();

  ASSERT_EQ(fcitx5.candidates("ceshi").size(), 5u);
  std::ofstream(fcitx5.rimeFolder() / "default.custom.yaml")
      << "patch:\n  schema_list:\n    - schema: luna_pinyin_simp\n  menu/page_size: 3\n";
  EXPECT_EQ(notifier->post(Request::reload), Delivery::delivered);
  EXPECT_TRUE(Fcitx5Session::waitForFile(
      fcitx5.rimeFolder() / "build/default.yaml",
      [](const std::string& text) { return text.find("page_size: 3") != std::string::npos; }))
      << fcitx5.log();
  fcitx5.waitForRime();
  EXPECT_EQ(fcitx5.candidates("ceshi").size(), 3u);

  test::PrivateSessionBus withoutFcitx5;
  for (Request request : {Request::reload, Request::sync}) {
    EXPECT_EQ(notifier->post(request), Delivery::noReceiver);
  }
}

}  // namespace
}  // namespace vexo

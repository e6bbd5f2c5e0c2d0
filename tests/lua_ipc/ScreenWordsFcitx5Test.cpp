// Screen words in the real stack: the real Fcitx5 with its Rime addon on a
// private session bus, the controller with every part of its own (the
// installer writing into Fcitx5's Rime folder, the input source asked of
// that Fcitx5, the watches of the input method's exit and of the login
// session, the X11 display, focus, keyboard grab and screen sleep of a
// private Xvfb, Tesseract), keys typed through Fcitx5's input context. The
// screen's content is the test's own: text on the root window, which no
// application's window holds, so nothing the controller paints out hides
// it. No logind can run here: a fake one on a private system bus stands in
// for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/Fcitx5Session.h"
#include "kit/FakeLogind.h"
#include "kit/PgmFile.h"
#include "kit/PrivateSessionBus.h"
#include "kit/TempDir.h"
#include "kit/XImageWindows.h"
#include "kit/XvfbServer.h"
#include "foundation/MacDictionarySync.h"
#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceChanges.h"
#include "platform/InputSourceMonitor.h"
#include "platform/UserDefaults.h"
#include "screenwords/ScreenWordSuggestions.h"
#include "screenwords/Snapshot.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"
#include "kit/ScreenData.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kScreenData;

// Black, with the fixtures' text where the other end-to-end test shows it
// in windows.
GreyImage screenWithText(int width, int height) {
  GreyImage screen(width, height, 0);
  const auto place = [&](const GreyImage& block, int x, int y) {
    for (int line = 0; line < block.height && y + line < height; ++line) {
      std::copy_n(block.row(line), std::min(block.width, width - x), screen.row(y + line) + x);
    }
  };
  place(test::readPgm(kScreenData / "chinese.pgm"), 40, 40);
  place(test::readPgm(kScreenData / "english.pgm"), 40, 400);
  return screen;
}

TEST(ScreenWordsFcitx5Test, WordsOnTheScreenReachFcitx5WhileComposing) {
  if (const std::string why = test::Fcitx5Session::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;

  // A bus of its own for the fake logind, made first: the session's bus
  // then takes DBUS_SESSION_BUS_ADDRESS over.
  test::PrivateSessionBus systemBus;
  test::Fcitx5Session session;  // HOME, the XDG folders and the bus are the session's from here
  test::ScopedEnv systemBusAddress("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address());
  test::FakeLogind logind(true);
  // The Xiaohe schema, deployed by Fcitx5.
  file::writeFileAtomically(session.rimeFolder() / "default.custom.yaml",
                            "patch:\n  schema_list:\n    - schema: double_pinyin_flypy\n");
  session.requestDeploy();

  test::XvfbServer::Options options;
  options.width = 1024;
  options.height = 768;
  test::XvfbServer display(options);
  test::XImageWindows screen;
  screen.showOnRoot(screenWithText(options.width, options.height));

  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
  UserDefaults::setStandard(defaults);
  InputSourceMonitor::setShared(nullptr);
  InputMethodNotifier::setShared(nullptr);

  ScreenWordSuggestions controller(loop);
  controller.startObserving();
  controller.setEnabled(true);
  ASSERT_TRUE(controller.isRunning()) << controller.error.get().value_or("");
  const fs::path rime = session.rimeFolder();
  ASSERT_TRUE(fs::exists(rime / "lua/screen_words.lua"));

  // Rime is current, so the redeploy waits until another input method is;
  // then Fcitx5 takes up the translator.
  session.setInputMethod("keyboard-us");
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return !defaults->contains(kPendingResourceReloadKey); }, 60s))
      << "the held-back redeploy was not sent";
  ASSERT_TRUE(test::Fcitx5Session::waitForFile(rime / "build/double_pinyin_flypy.schema.yaml",
                                               [](const std::string& text) {
                                                 return text.find("lua_translator@*screen_words") !=
                                                        std::string::npos;
                                               }))
      << session.log();
  session.setInputMethod("rime");
  session.waitForRime();
  // The companion hears of input sources through a one-second poll, whose
  // answers wait in the main queue while this thread does not run it.
  // Typed before they are through, a late "not Rime" (or "cannot tell",
  // while Fcitx5 deployed) clears the composition's marker, which only the
  // next key would bring back.
  ASSERT_TRUE(test::runLoopUntil(
      loop, [] { return MacDictionarySync::isSquirrel(InputSourceChanges::shared().current()) == true; }, 60s))
      << "the companion never saw Rime as the input method";

  // Composing: the translator's marker appears and the screen is read while
  // it stays.
  session.type("pk");
  const fs::path words = controller.cacheDirectory / Snapshot::kFileName;
  const auto holds = [&](const std::string& row) {
    const std::optional<std::string> text = file::readFile(words, 1 << 20);
    return text && text->find(row) != std::string::npos;
  };
  ASSERT_TRUE(test::runLoopUntil(
      loop, [&] { return holds("pkmu\t屏幕\t0\n") && holds("helloworld\tHello World\t0\n"); }, 120s))
      << "words file: " << file::readFile(words, 1 << 20).value_or("(none)") << "\ncapturing: "
      << controller.isCapturing() << "\nmarker: " << fs::exists(controller.cacheDirectory / "activity/composing")
      << "\nerror: " << controller.error.get().value_or("(none)") << "\n--- Fcitx5 ---\n" << session.log();

  EXPECT_EQ(controller.waitingReason.get(), std::nullopt);

  // Fcitx5 offers the screen's words; the composition over, the capture
  // stops and the words stay for a while.
  const std::vector<std::string> latin = session.candidates("helloworld");
  EXPECT_NE(std::find(latin.begin(), latin.end(), "Hello World"), latin.end()) << test::joinedCandidates(latin);
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return !controller.isCapturing(); }));
  EXPECT_TRUE(fs::exists(words));

  // The login session switched away, as logind tells it: the words go at
  // once.
  logind.setActive(false);
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return !controller.sessionActive(); }));
  EXPECT_FALSE(fs::exists(words));

  controller.stop();
  controller.stopObserving();
}

}  // namespace
}  // namespace vexo

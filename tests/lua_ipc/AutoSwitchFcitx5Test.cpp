// The auto switch in the real stack as Fcitx5 ships: left Shift is Fcitx5's
// own switch between Rime and the keyboard layout, which Rime never hears.
// The real Fcitx5 with its Rime addon on a private session bus runs the
// processor the controller installed into its Rime folder; the controller
// asks that Fcitx5 for the input method and follows the focus of windows on
// a private Xvfb; keys go through Fcitx5's input context.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "autoswitch/AutoSwitchInstaller.h"
#include "autoswitch/RimeAutoSwitch.h"
#include "foundation/MacDictionarySync.h"
#include "kit/EventLoopWait.h"
#include "kit/Fcitx5Session.h"
#include "kit/IdleProcess.h"
#include "kit/XFocusWindows.h"
#include "kit/XvfbServer.h"
#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceMonitor.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using InputMode = RimeAutoSwitch::InputMode;
using test::XFocusWindows;

constexpr unsigned kShiftL = 0xffe1;  // XK_Shift_L
constexpr unsigned kShiftMask = 1;    // X's ShiftMask

TEST(AutoSwitchFcitx5Test, FcitxLeftShiftIsTheWindowsModeAndBackToRimeIsChinese) {
  if (const std::string why = test::Fcitx5Session::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;

  test::Fcitx5Session session;  // HOME, the XDG folders and the bus are the session's from here
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  test::XvfbServer display;
  XFocusWindows windows;
  const test::IdleProcess editorProcess;
  const auto editorPid = static_cast<std::int32_t>(editorProcess.pid());
  const auto openEditor = [&] {
    XFocusWindows::Window window;
    window.wmClass = XFocusWindows::wmClass("editor", "Editor");
    window.pid = static_cast<std::uint32_t>(editorPid);
    return windows.open(window);
  };
  const std::uint32_t first = openEditor();
  windows.activate(first);

  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
  UserDefaults::setStandard(defaults);
  InputSourceMonitor::setShared(nullptr);
  InputMethodNotifier::setShared(nullptr);

  // Everything the controller's own but the installer's folders.
  RimeAutoSwitch::Parts parts;
  parts.install = [&] {
    return AutoSwitchInstaller::installProcessor(
        session.rimeFolder(), fs::path(VEXO_STAGED_RESOURCES_DIR) / AutoSwitchInstaller::kResourcesFolder);
  };
  RimeAutoSwitch controller(loop, std::move(parts));
  controller.setEnabled(true);
  ASSERT_TRUE(controller.isActive()) << controller.error.get().value_or("");

  // Rime is current, so the redeploy waits until another input method is;
  // then Fcitx5 takes up the processor.
  session.setInputMethod("keyboard-us");
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return !defaults->contains(kPendingResourceReloadKey); }, 60s))
      << "the held-back redeploy was not sent";
  ASSERT_TRUE(test::Fcitx5Session::waitForFile(session.rimeFolder() / "build/luna_pinyin_simp.schema.yaml",
                                               [](const std::string& text) {
                                                 return text.find("lua_processor@*vexo_auto_switch") !=
                                                        std::string::npos;
                                               }))
      << session.log();
  session.setInputMethod("rime");
  session.waitForRime();

  const fs::path target = controller.cacheDirectory / RimeAutoSwitch::kTargetName;
  const auto targetMode = [&] {
    const std::string line = file::readFile(target, 64).value_or("");
    return line.size() >= 2 ? line[line.size() - 2] : '?';
  };
  const auto remembered = [&](std::uint32_t window, InputMode mode) {
    const auto& windowModes = controller.windowModes();
    const auto it = windowModes.find(AXWindowToken{editorPid, window});
    const auto app = controller.appModes().find("Editor");
    return it != windowModes.end() && it->second == mode && app != controller.appModes().end() &&
           app->second == mode;
  };
  // The user taps left Shift: Fcitx5 switches and keeps the key; the
  // controller learns the switch for the focused window and its
  // application.
  const auto tapLeftShift = [&](const std::string& expected, InputMode mode) {
    session.tapModifier(kShiftL, kShiftMask);
    ASSERT_EQ(session.inputMethod(), expected);
    ASSERT_TRUE(test::runLoopUntil(loop, [&] { return remembered(first, mode); }, 30s))
        << "after switching to " << expected;
  };

  // The window has settled with Rime (in Chinese); left Shift there is
  // English, and back is Chinese at the first key.
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return controller.hearsFrontEndSwitch(); }));
  EXPECT_EQ(session.type("ni "), "你");
  ASSERT_NO_FATAL_FAILURE(tapLeftShift("keyboard-us", InputMode::english));
  ASSERT_NO_FATAL_FAILURE(tapLeftShift("rime", InputMode::chinese));
  EXPECT_EQ(session.type("ni "), "你");

  // A new window of the English editor is told English; its input context
  // (here the same one) is on the keyboard layout, which gives English by
  // itself, so Rime waits in Chinese and left Shift to Rime gives Chinese
  // at the first key, not the English told for the window.
  ASSERT_NO_FATAL_FAILURE(tapLeftShift("keyboard-us", InputMode::english));
  const std::uint32_t second = openEditor();
  windows.activate(second);
  ASSERT_TRUE(test::runLoopUntil(loop, [&] {
    return controller.currentFocus() && controller.currentFocus()->window == AXWindowToken{editorPid, second};
  }));
  EXPECT_EQ(targetMode(), '1');
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return controller.hearsFrontEndSwitch(); }));
  session.tapModifier(kShiftL, kShiftMask);
  ASSERT_EQ(session.inputMethod(), "rime");
  EXPECT_EQ(session.type("ni "), "你") << "Rime was left in English";

  // A switch seen together with a focus change is the next window's state,
  // nobody's choice: the first window keeps its English.
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return remembered(second, InputMode::chinese); }, 30s));
  session.tapModifier(kShiftL, kShiftMask);
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return remembered(second, InputMode::english); }, 30s));
  session.setInputMethod("rime");
  windows.activate(first);
  ASSERT_TRUE(test::runLoopUntil(loop, [&] {
    return controller.currentFocus()->window == AXWindowToken{editorPid, first} && controller.hearsFrontEndSwitch();
  }));
  EXPECT_EQ(controller.windowModes().at(AXWindowToken{editorPid, first}), InputMode::english);
  EXPECT_EQ(controller.windowModes().at(AXWindowToken{editorPid, second}), InputMode::english);

  controller.setEnabled(false);
  EXPECT_FALSE(fs::exists(controller.cacheDirectory));
}

}  // namespace
}  // namespace vexo

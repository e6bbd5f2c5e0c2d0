// The whole auto switch: the controller over the real X11 focus source on a
// private Xvfb, where two applications' windows are focused as a window
// manager focuses them, and a real librime session running the processor
// the controller installed. The user's mode changes are Shift taps in the
// session; the input method's side of the redeploy request and of the
// input source are fakes.
#include <gtest/gtest.h>
#include <rime/key_table.h>
#include <rime_api.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RimeLuaSuite.h"
#include "autoswitch/AutoSwitchInstaller.h"
#include "autoswitch/RimeAutoSwitch.h"
#include "kit/EventLoopWait.h"
#include "kit/FakeInputMethod.h"
#include "kit/IdleProcess.h"
#include "kit/TempDir.h"
#include "kit/XFocusWindows.h"
#include "kit/XvfbServer.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::RimeLuaSession;
using test::XFocusWindows;
using InputMode = RimeAutoSwitch::InputMode;
using Request = InputMethodNotifier::Request;

class AutoSwitchEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::RimeTestSetup setup;
    setup.schemas = {"luna_pinyin"};
    setup.builtFiles = {"luna_pinyin.schema.yaml"};
    suite = new test::RimeLuaSuite(std::move(setup));
  }

  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(suite, nullptr) << "the suite did not set up";
    if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    xvfb_.emplace();
    windows_.emplace();
  }

  // A top-level window of the application `className` run by `process`.
  std::uint32_t open(const std::string& className, const test::IdleProcess& process) {
    XFocusWindows::Window window;
    window.wmClass = XFocusWindows::wmClass(className, className);
    window.pid = static_cast<std::uint32_t>(process.pid());
    return windows_->open(window);
  }

  // The controller, enabled as the settings toggle enables it; it installs
  // the processor into the suite's Rime user folder.
  RimeAutoSwitch& enable() {
    RimeAutoSwitch::Parts parts;
    parts.install = [] {
      return AutoSwitchInstaller::installProcessor(
          suite->userFolder(), fs::path(VEXO_STAGED_RESOURCES_DIR) / AutoSwitchInstaller::kResourcesFolder);
    };
    parts.inputSourceChanges = &inputMethod_.changes;
    controller_ = std::make_unique<RimeAutoSwitch>(loop_, std::move(parts));
    controller_->setEnabled(true);
    return *controller_;
  }

  // What the input method does when asked to redeploy.
  static void redeploy() {
    RimeApi* api = rime_get_api();
    ASSERT_TRUE(api->start_maintenance(True));
    api->join_maintenance_thread();
  }

  // The window manager focuses `window`; the controller has heard it (and
  // so written its target) when this returns.
  void focus(std::uint32_t window) {
    windows_->activate(window);
    ASSERT_TRUE(test::runLoopUntil(loop_, [&] {
      const std::optional<WindowFocus>& focus = controller_->currentFocus();
      return focus && focus->window && focus->window->element == window;
    })) << "window " << window;
  }

  // The user taps Shift in `session` to change the mode; the controller
  // has read the report and remembered `mode` for `window` when this
  // returns.
  void userSwitches(RimeLuaSession& session, std::int32_t pid, std::uint32_t window, InputMode mode) {
    const bool english = session.option("ascii_mode");
    tapShift(session);
    ASSERT_NE(session.option("ascii_mode"), english) << "the Shift tap changed no mode";
    ASSERT_TRUE(test::runLoopUntil(loop_, [&] {
      const auto& remembered = controller_->windowModes();
      const auto it = remembered.find(AXWindowToken{pid, window});
      return it != remembered.end() && it->second == mode;
    })) << "window " << window;
  }

  // The user's Shift tap, as librime's ascii_composer wants it: a press
  // and a release, no other key between.
  static void tapShift(RimeLuaSession& session) {
    session.processKey(XK_Shift_L, 0);
    session.processKey(XK_Shift_L, kShiftMask | kReleaseMask);
  }

  // The next key the user types in `session`, after which the processor
  // has applied the current target: whether the session is in English.
  static bool englishAtNextKey(RimeLuaSession& session) {
    EXPECT_FALSE(session.processKey(XK_F12));  // a key nothing in luna_pinyin takes
    return session.option("ascii_mode");
  }

  static test::RimeLuaSuite* suite;

  test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  test::FakeInputMethodScope inputMethod_;
  std::optional<test::XvfbServer> xvfb_;
  std::optional<XFocusWindows> windows_;
  std::unique_ptr<RimeAutoSwitch> controller_;
};

test::RimeLuaSuite* AutoSwitchEndToEndTest::suite = nullptr;

TEST_F(AutoSwitchEndToEndTest, EachWindowGetsBackTheModeItLastHad) {
  const test::IdleProcess editorProcess;
  const test::IdleProcess browserProcess;
  const std::int32_t editorPid = editorProcess.pid();
  const std::int32_t browserPid = browserProcess.pid();
  const std::uint32_t editor = open("Editor", editorProcess);
  const std::uint32_t browser = open("Browser", browserProcess);
  windows_->activate(editor);

  RimeAutoSwitch& controller = enable();
  ASSERT_TRUE(controller.isActive()) << controller.error.get().value_or("");
  inputMethod_.settle(loop_);
  // The installation changed the input method's configuration: it was
  // asked to redeploy at once (Rime is not the current input source), and
  // does.
  ASSERT_EQ(inputMethod_.notifier->posted(), std::vector<Request>{Request::reload});
  redeploy();
  ASSERT_EQ(controller.currentFocus()->window, (AXWindowToken{editorPid, editor}));

  RimeLuaSession session("luna_pinyin");
  EXPECT_FALSE(englishAtNextKey(session));

  // In the editor the user types English; in the browser, which has no
  // mode yet, the session stays as it is until the user goes back to
  // Chinese there.
  userSwitches(session, editorPid, editor, InputMode::english);
  focus(browser);
  EXPECT_TRUE(englishAtNextKey(session));
  userSwitches(session, browserPid, browser, InputMode::chinese);

  // Switching between the windows now switches the session with them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    focus(editor);
    EXPECT_TRUE(englishAtNextKey(session));
    focus(browser);
    EXPECT_FALSE(englishAtNextKey(session));
  }

  // A new text field in the editor starts in the editor's mode.
  focus(editor);
  RimeLuaSession field("luna_pinyin");
  EXPECT_FALSE(field.option("ascii_mode"));
  EXPECT_TRUE(englishAtNextKey(field));

  // Turned off, nothing is left in the caches, and the processor reports
  // nothing (not even into a folder of its own making).
  controller.setEnabled(false);
  EXPECT_FALSE(fs::exists(controller.cacheDirectory));
  const bool english = session.option("ascii_mode");
  tapShift(session);
  EXPECT_NE(session.option("ascii_mode"), english);
  EXPECT_FALSE(fs::exists(controller.cacheDirectory));
}

}  // namespace
}  // namespace vexo

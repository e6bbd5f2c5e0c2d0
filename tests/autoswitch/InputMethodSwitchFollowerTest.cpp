#include "autoswitch/InputMethodSwitchFollower.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/EventLoop.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

// A script of what happens, one word per event, and what the follower
// says meanwhile:
//   A, B         the window manager focuses that window
//   settle       the settle time passes for the focused window
//   pass         the confirmation time passes
//   rime, keyboard-us, pinyin, keyboard, ?
//                the poll finds that source (? cannot tell; keyboard: no
//                Fcitx5 runs)
struct Case {
  const char* name;
  std::vector<std::string> events;
  std::string said;
};

class InputMethodSwitchFollowerTest : public ::testing::TestWithParam<Case> {
 protected:
  static constexpr InputMethodSwitchFollower::Timing kTiming{40ms, 20ms};

  std::string run(const std::vector<std::string>& events) {
    std::ostringstream said;
    std::optional<InputSource> current;
    std::optional<WindowFocus> focus;
    InputMethodSwitchFollower follower(
        loop_, [&] { return current; },
        InputMethodSwitchFollower::Callbacks{
            [&](bool english) { said << "switched " << (english ? "en" : "zh") << "; "; },
            [&](const WindowFocus& at, bool english) {
              said << "learned " << at.bundleID << " " << (english ? "en" : "zh") << "; ";
            },
            [&](const WindowFocus& at, bool english) {
              said << "settled " << at.bundleID << " " << (english ? "en" : "zh") << "; ";
            }},
        kTiming);
    for (const std::string& event : events) {
      if (event == "A" || event == "B") {
        follower.focusChanged(WindowFocus{event, 1, std::nullopt, false});
      } else if (event == "settle") {
        passes(kTiming.settle);
      } else if (event == "pass") {
        passes(kTiming.confirm);
      } else {
        current = event == "?" ? std::nullopt : std::optional<InputSource>(InputSource{identifier(event), {}});
        follower.sourceChanged(current);
      }
    }
    return said.str();
  }

  static std::string identifier(const std::string& name) {
    return name == "rime" ? InputSourceMonitor::kRimeIdentifier : name;
  }

  // Runs the loop until a timer posted now for `delay` (and a margin) has
  // run: timers run in deadline order, so every earlier one has too.
  void passes(std::chrono::milliseconds delay) {
    bool done = false;
    loop_.postAfter(delay + 5ms, [&] { done = true; });
    ASSERT_TRUE(loop_.runUntil([&] { return done; }, 10s));
  }

  EventLoop loop_;
};

TEST_P(InputMethodSwitchFollowerTest, SaysWhatTheUserSwitched) { EXPECT_EQ(run(GetParam().events), GetParam().said); }

INSTANTIATE_TEST_SUITE_P(
    Scripts, InputMethodSwitchFollowerTest,
    ::testing::Values(
        Case{"SwitchInASettledWindowIsLearned",
             {"rime", "A", "settle", "keyboard-us", "pass", "rime", "pass"},
             "settled A zh; switched en; learned A en; switched zh; learned A zh; "},
        Case{"AnswerBeforeSettlingIsTheWindowsState", {"rime", "A", "keyboard-us", "settle", "pass"}, "settled A en; "},
        Case{"FocusReportRightAfterASwitchMakesItTheNextWindows",
             {"rime", "A", "settle", "keyboard-us", "B", "pass", "settle"},
             "settled A zh; switched en; settled B en; "},
        Case{"AnotherInputMethodSaysNothingButTheSwitchFromItCounts",
             {"rime", "A", "settle", "pinyin", "pass", "keyboard-us", "pass"},
             "settled A zh; switched en; learned A en; "},
        Case{"CannotTellSaysNothing", {"rime", "A", "settle", "?", "pass", "rime", "pass"}, "settled A zh; "},
        Case{"NoFcitx5IsNobodysSwitch", {"rime", "A", "settle", "keyboard", "pass"}, "settled A zh; "},
        Case{"SettledWhileUnknownTakesTheFirstAnswer",
             {"?", "A", "settle", "keyboard-us", "pass", "rime", "pass"},
             "settled A en; switched zh; learned A zh; "},
        Case{"SwitchedBackBeforeConfirmationIsNoChoice",
             {"rime", "A", "settle", "keyboard-us", "rime", "pass"},
             "settled A zh; switched en; "}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vexo

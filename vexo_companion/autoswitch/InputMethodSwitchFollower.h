// Follows the front end's own switch of the focused window between Rime and
// a keyboard layout: Fcitx5 keeps left Shift (and its trigger keys) for
// itself, so Rime never hears that switch and its processor cannot report
// it. Seen from the bus, Fcitx5 answers for its most recent input context
// only, and a focus change changes that answer without any switch; so a
// change counts as the user's only once the focused window has settled, and
// only when the focus is still the same a moment after the change was seen.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "autoswitch/WindowFocus.h"
#include "platform/InputSourceMonitor.h"
#include "support/EventLoop.h"

namespace vexo {

// Main thread only (the loop's thread): construction, every call and the
// destruction, which cancels the timers it posted.
class InputMethodSwitchFollower {
 public:
  struct Timing {
    // After a focus change, how long before the front end's answer is taken
    // to be that window's (Fcitx5 hears of the focus from the client, at
    // about the time the window manager tells us, and the poll is behind):
    // a little over two poll intervals.
    std::chrono::milliseconds settle{500};
    // How long a seen switch waits for a late focus report that would make
    // it the next window's state instead.
    std::chrono::milliseconds confirm{300};
  };

  struct Callbacks {
    // The focused window's source became Rime (english false) or a keyboard
    // layout (english true) by a switch: called at once, before it is
    // confirmed, so the processor can be told before the next key.
    std::function<void(bool english)> switched;
    // The same switch, confirmed for `focus`: the user's choice there.
    std::function<void(const WindowFocus& focus, bool english)> learned;
    // The focused window's source is known: Rime (false) or a keyboard
    // layout (true).
    std::function<void(const WindowFocus& focus, bool english)> settled;
  };

  // `source` is what the poll found last (nullopt: cannot tell); it is read
  // once the window has settled. `loop` must outlive the follower.
  InputMethodSwitchFollower(EventLoop& loop, std::function<std::optional<InputSource>()> source,
                            Callbacks callbacks, Timing timing);
  InputMethodSwitchFollower(EventLoop& loop, std::function<std::optional<InputSource>()> source,
                            Callbacks callbacks)
      : InputMethodSwitchFollower(loop, std::move(source), std::move(callbacks), Timing{}) {}
  ~InputMethodSwitchFollower();
  InputMethodSwitchFollower(const InputMethodSwitchFollower&) = delete;
  InputMethodSwitchFollower& operator=(const InputMethodSwitchFollower&) = delete;

  // A new focus: what the front end said so far belongs to the window left.
  void focusChanged(const WindowFocus& focus);
  // The poll found another source.
  void sourceChanged(const std::optional<InputSource>& source);

  // Whether the focused window's source is known: a switch there is heard.
  bool settled() const { return kind_.has_value(); }

 private:
  // What the focused window's front end is on: Rime (Chinese), a keyboard
  // layout (English) or another input method (says nothing of the mode).
  enum class Kind { rime, keyboard, other };
  static std::optional<Kind> kindOf(const std::optional<InputSource>& source);

  void settle();
  void takeAsSettled(std::optional<Kind> kind);
  void cancelTimers();

  EventLoop& loop_;
  std::function<std::optional<InputSource>()> source_;
  Callbacks callbacks_;
  Timing timing_;
  std::optional<WindowFocus> focus_;
  bool settled_ = false;
  // Known once the focus has settled and the front end has answered.
  std::optional<Kind> kind_;
  std::optional<TimerId> settleTimer_;
  std::optional<TimerId> confirmTimer_;
};

}  // namespace vexo

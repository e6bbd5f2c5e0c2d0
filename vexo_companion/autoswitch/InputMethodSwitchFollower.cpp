#include "autoswitch/InputMethodSwitchFollower.h"

#include <string_view>
#include <utility>

namespace vexo {

InputMethodSwitchFollower::InputMethodSwitchFollower(EventLoop& loop,
                                                     std::function<std::optional<InputSource>()> source,
                                                     Callbacks callbacks, Timing timing)
    : loop_(loop), source_(std::move(source)), callbacks_(std::move(callbacks)), timing_(timing) {}

InputMethodSwitchFollower::~InputMethodSwitchFollower() { cancelTimers(); }

std::optional<InputMethodSwitchFollower::Kind> InputMethodSwitchFollower::kindOf(
    const std::optional<InputSource>& source) {
  if (!source) return std::nullopt;
  if (source->identifier == InputSourceMonitor::kRimeIdentifier) return Kind::rime;
  // Fcitx5 names its layouts "keyboard-<layout>"; a bare "keyboard" means
  // no Fcitx5 runs at all, which is nobody's switch.
  if (std::string_view(source->identifier).starts_with("keyboard-")) return Kind::keyboard;
  return Kind::other;
}

void InputMethodSwitchFollower::cancelTimers() {
  if (settleTimer_) loop_.cancel(*settleTimer_);
  if (confirmTimer_) loop_.cancel(*confirmTimer_);
  settleTimer_.reset();
  confirmTimer_.reset();
}

void InputMethodSwitchFollower::focusChanged(const WindowFocus& focus) {
  cancelTimers();
  focus_ = focus;
  settled_ = false;
  kind_.reset();
  settleTimer_ = loop_.postAfter(timing_.settle, [this] {
    settleTimer_.reset();
    settle();
  });
}

void InputMethodSwitchFollower::settle() {
  settled_ = true;
  takeAsSettled(kindOf(source_()));
}

void InputMethodSwitchFollower::takeAsSettled(std::optional<Kind> kind) {
  kind_ = kind;
  if (!focus_ || !kind_ || *kind_ == Kind::other) return;
  if (callbacks_.settled) callbacks_.settled(*focus_, *kind_ == Kind::keyboard);
}

void InputMethodSwitchFollower::sourceChanged(const std::optional<InputSource>& source) {
  // Before the window has settled the answer may still be the last
  // window's; a failed call says nothing.
  if (!focus_ || !settled_) return;
  const std::optional<Kind> kind = kindOf(source);
  if (!kind) return;
  // Settled while the front end could not tell: the first answer is the
  // window's state.
  if (!kind_) {
    takeAsSettled(kind);
    return;
  }
  if (confirmTimer_) {
    loop_.cancel(*confirmTimer_);
    confirmTimer_.reset();
  }
  if (*kind == *kind_) return;
  if (*kind == Kind::other) {
    kind_ = kind;
    return;
  }
  const bool english = *kind == Kind::keyboard;
  if (callbacks_.switched) callbacks_.switched(english);
  // A focus report arriving meanwhile cancels this: the answer was the
  // next window's, not a switch.
  confirmTimer_ = loop_.postAfter(timing_.confirm, [this, kind = *kind, english] {
    confirmTimer_.reset();
    kind_ = kind;
    if (focus_ && callbacks_.learned) callbacks_.learned(*focus_, english);
  });
}

}  // namespace vexo

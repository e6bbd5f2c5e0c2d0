// Calls on Fcitx5's controller object over the D-Bus session bus
// (org.fcitx.Fcitx5 /controller org.fcitx.Fcitx.Controller1). Each call
// opens its own bus connection, so any thread may call. Fcitx5 is never
// started by a call (no D-Bus activation).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vexo::fcitx5 {

struct CurrentInputMethod {
  enum class Outcome {
    answered,   // `name` holds Fcitx5's answer (may be empty)
    notRunning, // no session bus, or no Fcitx5 owns its name on it
    failed,     // the call failed or timed out
  };
  Outcome outcome = Outcome::failed;
  std::string name;
};

// Asks CurrentInputMethod(), waiting at most `timeout`.
CurrentInputMethod currentInputMethod(std::chrono::milliseconds timeout);

// Sends SetConfig(uri, "") without waiting for an answer. Returns whether
// the message reached the bus; nobody has to be listening.
bool setConfig(std::string_view uri);

}  // namespace vexo::fcitx5

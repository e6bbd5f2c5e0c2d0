// Calls on Fcitx5's controller object over the D-Bus session bus
// (org.fcitx.Fcitx5 /controller org.fcitx.Fcitx.Controller1), and questions
// to the bus about Fcitx5's name. Every call goes over one session-bus
// connection of the process, kept open between calls and made again only
// after it failed or stopped taking what was sent (or the session bus named
// by the environment changed), so asking every second costs no connection.
// Fcitx5 is never started by a call (no D-Bus activation). Each step of a
// call (a new connection coming up, the question, writing out a request)
// waits at most the call's time-out, however silent the bus.
//
// Threads: any thread but the main one (a call may wait up to its
// timeout); calls from several threads take turns on the connection. The
// main thread reads what a worker learnt instead (InputSourceChanges).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::fcitx5 {

// Fcitx5's name on the session bus.
inline constexpr const char* kServiceName = "org.fcitx.Fcitx5";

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

enum class SetConfigOutcome {
  sent,     // handed to the bus for the Fcitx5 that owns its name now
  noOwner,  // no session bus, or no Fcitx5 owns its name on it: nothing was sent
  failed,   // asking or sending failed
};

// Asks the bus who owns Fcitx5's name (waiting at most `timeout`), then
// sends SetConfig(uri, "") without waiting for Fcitx5's answer: acting on
// it may take Fcitx5 long (a Rime sync or deploy), and it answers success
// even for paths it does not know. `sent` says nothing about what Fcitx5
// does with the request; a bus that does not take the request within
// `timeout` more gives `failed`.
SetConfigOutcome setConfig(std::string_view uri, std::chrono::milliseconds timeout);

// The process of the Fcitx5 that owns its name on the session bus, as the
// bus knows it; nullopt when none does or the bus does not answer within
// `timeout`.
std::optional<pid_t> processId(std::chrono::milliseconds timeout);

}  // namespace vexo::fcitx5

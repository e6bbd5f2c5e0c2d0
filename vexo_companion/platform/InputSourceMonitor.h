// The keyboard input source in use right now.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vexo {

struct InputSource {
  // Empty when the input method service named none.
  std::string identifier;
  std::optional<std::string> bundleIdentifier;
  friend bool operator==(const InputSource&, const InputSource&) = default;
};

// Thread-safe; calls may block briefly (a bounded call to the front end),
// so the Fcitx5 monitor is never asked on the main thread (which reads
// InputSourceChanges::current() instead).
class InputSourceMonitor {
 public:
  // Rime, as every caller recognises it.
  static constexpr const char* kRimeIdentifier = "im.rime.inputmethod.Squirrel";

  virtual ~InputSourceMonitor() = default;

  // The current source; nullopt when it cannot be told.
  virtual std::optional<InputSource> current() = 0;

  // The process-wide monitor: Fcitx5's, unless replaced (tests).
  static std::shared_ptr<InputSourceMonitor> shared();
  static void setShared(std::shared_ptr<InputSourceMonitor> monitor);
};

// Asks Fcitx5's CurrentInputMethod() over the session bus. "rime" is
// reported as kRimeIdentifier (with that bundle identifier), any other
// input method by its Fcitx5 name; when no Fcitx5 runs for this user the
// plain keyboard is in use ("keyboard"). A failed or timed-out call cannot
// tell (nullopt).
std::shared_ptr<InputSourceMonitor> makeFcitx5InputSourceMonitor();

}  // namespace vexo

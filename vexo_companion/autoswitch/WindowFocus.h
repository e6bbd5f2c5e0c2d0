// One report of the window focus monitor: the frontmost application and,
// when it can be read, its focused window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "autoswitch/AXWindowToken.h"

namespace vexo {

struct WindowFocus {
  // The application's identifier, or for an application that names none,
  // "pid:" and its process id in decimal ("pid:0" when that is unknown
  // too).
  std::string bundleID;
  std::int32_t pid = 0;
  // None when windows may not be read or none could be.
  std::optional<AXWindowToken> window;
  // True when bundleID is the "pid:N" stand-in. Such a key names one run
  // of one process: kept beyond it, memory would grow without bound and a
  // reused process id would inherit another program's memory.
  bool identifiedByProcess = false;

  friend bool operator==(const WindowFocus&, const WindowFocus&) = default;
};

}  // namespace vexo

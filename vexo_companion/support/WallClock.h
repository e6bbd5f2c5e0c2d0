// The wall-clock time as the settings store it.
#pragma once

#include <chrono>

namespace vexo {

// Seconds since 1 January 1970 (UTC), with fractions: the form every stored
// time of the sync state takes. Any thread.
inline double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vexo

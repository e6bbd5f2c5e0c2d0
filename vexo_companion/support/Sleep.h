// Waiting that a stop request cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vexo {

// Blocks the calling thread for `duration` or until `stop` is requested,
// whichever comes first. Returns true when the whole time passed, false
// when stopped (also when stopped before the call). Any thread.
inline bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vexo

// Running a test's main loop until something a worker thread changes holds.
#pragma once

#include <chrono>
#include <functional>

#include "support/EventLoop.h"

namespace vexo::test {

// Runs `loop` until `done()` holds, asking it every few milliseconds as
// well as after every batch of events (no loop event says when a worker's
// state changes). False when `limit` passes first. Loop thread only.
inline bool runLoopUntil(EventLoop& loop, const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.runUntil(done, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vexo::test

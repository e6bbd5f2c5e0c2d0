// A main queue whose time moves only when the test says: timers of minutes
// run at once and in a known order, and a test clock can read the same
// time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/MainQueue.h"

namespace vexo::test {

// Nothing runs until advance() or runPosted(). The thread that made it is
// the main thread. Thread-safe like MainQueue.
class ManualMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override;
  TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool cancel(TimerId id) override;
  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

  // Runs the posted tasks, also those they post.
  void runPosted();
  // Moves the time forward by `step`, running posted tasks and each timer
  // that falls due on the way, in deadline order; while a timer runs, the
  // time reads its deadline.
  void advance(std::chrono::milliseconds step);
  // The time passed since the queue was made.
  std::chrono::milliseconds elapsed() const;
  // The delays, from now, of the pending timers, soonest first.
  std::vector<std::chrono::milliseconds> pendingDelays() const;

 private:
  const std::thread::id mainThread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};                    // guarded by mutex_
  std::vector<std::function<void()>> posted_;           // mutex_
  // Ordered by (deadline, id): equal deadlines run in the order posted.
  std::map<std::pair<std::chrono::milliseconds, TimerId>, std::function<void()>> timers_;  // mutex_
  TimerId nextId_ = 1;                                  // mutex_
};

}  // namespace vexo::test

// The application's main queue: tasks and timers on Qt's main loop.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/MainQueue.h"

namespace vexo {

// Build it on the thread that runs QApplication::exec(); that thread is
// the main thread. Thread-safe like MainQueue. Tasks posted by one thread
// run in the order posted; delayed tasks run in deadline order, equal
// deadlines in the order posted, as with EventLoop. An exception leaving
// a task ends the process (Qt's loop cannot carry it), naming the
// exception. Tasks still pending when the queue is destroyed never run.
class QtMainQueue final : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(std::function<void()> task) override;
  TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool cancel(TimerId id) override;
  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

 private:
  using Clock = std::chrono::steady_clock;

  void runDueTimers();
  // Points the one QTimer at the earliest deadline. Main thread only.
  void arm();

  const std::thread::id mainThread_;
  // Receives the queued invocations; lives on the main thread.
  QObject context_;
  QTimer timer_;

  std::mutex mutex_;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;  // guarded by mutex_
  std::unordered_map<TimerId, Clock::time_point> deadlines_;                      // mutex_
  TimerId nextTimerId_ = 1;                                                        // mutex_
};

}  // namespace vexo

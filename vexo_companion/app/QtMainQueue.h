// The application's main queue: tasks and timers on Qt's main loop.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/MainQueue.h"

namespace vexo {

class QtMainQueue;

// Receives the queue's calls on the main thread. Other threads invoke its
// methods by name, so that only Qt's own code carries a call across
// threads and every task crosses under the queue's mutex: a functor handed
// to Qt would be written on the posting thread and read on the main thread
// with only Qt's internal lock between, which ThreadSanitizer cannot see
// (Qt is not built with it) and would report.
class QtMainQueueContext final : public QObject {
  Q_OBJECT

 public:
  explicit QtMainQueueContext(QtMainQueue& queue) : queue_(queue) {}

  // Runs the oldest posted task.
  Q_INVOKABLE void runPosted();
  Q_INVOKABLE void arm();

 private:
  QtMainQueue& queue_;
};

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
  friend class QtMainQueueContext;
  using Clock = std::chrono::steady_clock;

  void runPosted();
  void runDueTimers();
  // Points the one QTimer at the earliest deadline. Main thread only.
  void arm();

  const std::thread::id mainThread_;
  // Receives the queued invocations; lives on the main thread.
  QtMainQueueContext context_{*this};
  QTimer timer_;

  std::mutex mutex_;
  // One queued runPosted() each, in the order posted.
  std::deque<std::function<void()>> posted_;  // guarded by mutex_
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;  // guarded by mutex_
  std::unordered_map<TimerId, Clock::time_point> deadlines_;                      // mutex_
  TimerId nextTimerId_ = 1;                                                        // mutex_
};

}  // namespace vexo

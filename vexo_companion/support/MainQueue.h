// The main thread's task queue, whichever loop drives it: Qt's in the
// application, an EventLoop in headless tools and tests.
#pragma once

#include <chrono>
#include <functional>

#include "support/TimerId.h"

namespace vexo {

// Threads: post, postAfter, cancel and isMainThread are thread-safe.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `task` on the main thread, after the tasks posted before it.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed.
  virtual TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Returns true when the delayed task was pending and now never runs.
  virtual bool cancel(TimerId id) = 0;
  virtual bool isMainThread() const = 0;

  // The process's main queue: one object for the life of the process (a
  // reference may be kept) that hands each call to the queue installed at
  // that moment. While none is installed (the program is on its way out)
  // a post is dropped (the task is destroyed on the calling thread and
  // never runs), postAfter returns 0, cancel false and isMainThread false.
  // Aborts when no queue was ever installed: work meant for the main
  // thread must not be dropped silently before the program has one.
  static MainQueue& shared();
  // Installs `queue` (not owned; it must outlive its installation) and
  // returns the one it replaces; nullptr uninstalls. Returns once no call
  // handed to the replaced queue is still in progress, so the caller may
  // destroy that queue then. Any thread, but never from inside a queue's
  // post, postAfter or cancel.
  static MainQueue* setShared(MainQueue* queue);
  // The shared() object while a queue is installed, else nullptr.
  static MainQueue* sharedOrNull();
};

// Installs a main queue for the life of the object (a program's main(), a
// test) and puts the previous one back.
class ScopedMainQueue {
 public:
  explicit ScopedMainQueue(MainQueue& queue) : previous_(MainQueue::setShared(&queue)) {}
  ~ScopedMainQueue() { MainQueue::setShared(previous_); }
  ScopedMainQueue(const ScopedMainQueue&) = delete;
  ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

 private:
  MainQueue* previous_;
};

// Stops a debug build with a message naming `where` when called off the main
// thread. Without an installed main queue there is no main thread to check
// against and the call passes. Release builds check nothing.
void assertMainThread(const char* where);

}  // namespace vexo

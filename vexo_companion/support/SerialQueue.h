// A serial queue: an EventLoop running on its own named thread. Work posted
// to it runs one task at a time, in the order posted by each thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/EventLoop.h"
#include "support/TimerId.h"

namespace vexo {

// Threads: every member is thread-safe except the destructor, which must
// not run on the queue's own thread. Tasks must not throw: an exception
// leaving a task ends the program, as on any other thread (sync() is the
// way to get one back).
class SerialQueue {
 public:
  // Starts the thread (named after the last dot-separated parts of `name`
  // that fit the kernel's 15 bytes) and returns once its loop runs. Throws
  // std::system_error.
  explicit SerialQueue(std::string name);
  // Runs the tasks posted before it, then stops the loop and joins the
  // thread. Delayed tasks still pending are dropped.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }

  void post(std::function<void()> task) { loop_.post(std::move(task)); }
  TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    return loop_.postAfter(delay, std::move(task));
  }
  bool cancel(TimerId id) { return loop_.cancel(id); }

  // True on the queue's own thread.
  bool isCurrent() const { return loop_.isLoopThread(); }

  // The loop itself, for descriptor watches made from tasks on this queue.
  EventLoop& loop() { return loop_; }

  // Runs `fn` on the queue, waits for it and returns its result or rethrows
  // its exception. On the queue's own thread it runs inline: waiting for
  // itself would never end.
  template <class F>
  std::invoke_result_t<F&> sync(F&& fn) {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return fn();
    std::packaged_task<R()> task(std::ref(fn));
    std::future<R> result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

 private:
  std::string name_;
  EventLoop loop_;
  std::thread thread_;
};

}  // namespace vexo

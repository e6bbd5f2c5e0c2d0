// The main queue of headless programs and tests: an EventLoop run by the
// main thread.
#pragma once

#include "support/EventLoop.h"
#include "support/MainQueue.h"

namespace vexo {

// Forwards to `loop` (not owned; it must outlive this object). The main
// thread is the loop's thread. Thread-safe like MainQueue.
class EventLoopMainQueue final : public MainQueue {
 public:
  explicit EventLoopMainQueue(EventLoop& loop) : loop_(loop) {}

  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    return loop_.postAfter(delay, std::move(task));
  }
  bool cancel(TimerId id) override { return loop_.cancel(id); }
  bool isMainThread() const override { return loop_.isLoopThread(); }

 private:
  EventLoop& loop_;
};

}  // namespace vexo

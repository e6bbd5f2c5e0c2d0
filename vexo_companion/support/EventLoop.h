// A single-threaded event loop over epoll: posted tasks, cancellable delayed
// tasks and descriptor watches, all run on the thread inside run().
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "support/TimerId.h"

namespace vexo {

class EventLoop;

// Keeps a descriptor watched; destroying it or calling reset() removes the
// watch, after which its callback never runs again. Loop thread only, and
// the loop must outlive it. It is safe to destroy a watch (its own or
// another) from inside a watch callback. Destroy the watch before closing
// its descriptor.
class [[nodiscard]] FdWatch {
 public:
  FdWatch() = default;
  FdWatch(FdWatch&& other) noexcept;
  FdWatch& operator=(FdWatch&& other) noexcept;
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  ~FdWatch() { reset(); }

  void reset();
  explicit operator bool() const { return loop_ != nullptr; }

 private:
  friend class EventLoop;
  FdWatch(EventLoop* loop, std::uint64_t id) : loop_(loop), id_(id) {}
  EventLoop* loop_ = nullptr;
  std::uint64_t id_ = 0;
};

// Threads: post, postAfter, cancel, stop and isLoopThread may be called from
// any thread. watchFd, run and runUntil belong to the loop thread: the
// thread inside run(), or before any run() the thread that built the loop.
// Tasks run one at a time on the loop thread; tasks posted by one thread
// run in the order posted. An exception thrown by a task leaves run() (the
// tasks not yet run stay queued).
class EventLoop {
 public:
  // Throws std::system_error when the kernel objects cannot be created.
  EventLoop();
  // Pending tasks and timers are dropped without running. Must not run.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void post(std::function<void()> task);

  // Runs `task` once `delay` has passed on the monotonic clock. Timers run
  // in deadline order, equal deadlines in the order posted.
  TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> task);

  // Returns true when the timer was pending and now never runs; false when
  // it already ran, is running or never existed.
  bool cancel(TimerId id);

  // Calls `callback` with the ready epoll events (EPOLLIN, EPOLLOUT,
  // EPOLLHUP, ...) whenever `fd` is ready, level-triggered. The descriptor
  // stays owned by the caller. Throws std::system_error from epoll_ctl
  // (EEXIST when `fd` is already watched by this loop).
  FdWatch watchFd(int fd, std::uint32_t epollEvents,
                  std::function<void(std::uint32_t events)> callback);

  // Runs the loop on the calling thread until stop(). Throws
  // std::system_error when epoll fails, or what a task throws.
  void run();

  // Makes the running run() return after the task in progress; when none
  // runs, the next run() returns at once. Thread-safe.
  void stop();

  // Runs the loop until `done()` holds (checked before waiting and after
  // each batch of events), stop() is called or `timeout` passes. Returns
  // done(). Meant for tests and tools driving a loop by hand.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  bool isLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

  // For a host loop that drives this one (the application's Qt loop): the
  // descriptor that turns readable whenever a posted task, a timer or a
  // watched descriptor is ready. Owned by the loop.
  int readyDescriptor() const { return epollFd_; }
  // Runs what is ready now without waiting, on the loop thread (the one that
  // built the loop when run() is never called). Must not be called from
  // inside a task of this loop. Throws what a task throws.
  void dispatchReady();

 private:
  friend class FdWatch;
  using Clock = std::chrono::steady_clock;
  struct Watch {
    int fd;
    std::function<void(std::uint32_t)> callback;
  };

  // Waits at most `timeoutMs` (-1: forever) and dispatches what is ready.
  void dispatchOnce(int timeoutMs);
  void runPosted();
  void runDueTimers();
  void armTimerLocked();
  void removeWatch(std::uint64_t id);
  void wake();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  int timerFd_ = -1;
  std::atomic<std::thread::id> loopThread_;
  std::atomic<bool> stopRequested_{false};
  bool running_ = false;

  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;  // guarded by mutex_
  // Ordered by (deadline, id): the first entry is the next to fire.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;  // mutex_
  std::unordered_map<TimerId, Clock::time_point> timerDeadlines_;  // mutex_
  TimerId nextTimerId_ = 1;                                        // mutex_
  Clock::time_point armedFor_ = Clock::time_point::max();          // mutex_

  // Loop thread only. Shared so a callback stays alive while it removes its
  // own watch.
  std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches_;
  std::uint64_t nextWatchId_ = 2;  // 0 and 1 tag the wake and timer fds
};

}  // namespace vexo

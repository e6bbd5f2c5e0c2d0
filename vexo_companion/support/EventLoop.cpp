#include "support/EventLoop.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <system_error>
#include <utility>

namespace vexo {
namespace {

constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kTimerTag = 1;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Loop-thread-only state has no lock; a wrong-thread call is a bug worth
// stopping at in debug builds rather than a race found later.
void checkLoopThread([[maybe_unused]] const EventLoop& loop, [[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (!loop.isLoopThread()) {
    std::fprintf(stderr, "EventLoop::%s called off the loop thread\n", what);
    std::abort();
  }
#endif
}

void drainCounter(int fd) {
  std::uint64_t count;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

FdWatch::FdWatch(FdWatch&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), id_(std::exchange(other.id_, 0)) {}

FdWatch& FdWatch::operator=(FdWatch&& other) noexcept {
  if (this != &other) {
    reset();
    loop_ = std::exchange(other.loop_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void FdWatch::reset() {
  if (EventLoop* loop = std::exchange(loop_, nullptr)) loop->removeWatch(id_);
}

EventLoop::EventLoop() : loopThread_(std::this_thread::get_id()) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  auto add = [this](int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (epollFd_ < 0 || wakeFd_ < 0 || timerFd_ < 0 || !add(wakeFd_, kWakeTag) ||
      !add(timerFd_, kTimerTag)) {
    int error = errno;
    for (int fd : {epollFd_, wakeFd_, timerFd_}) {
      if (fd >= 0) ::close(fd);
    }
    errno = error;
    throwErrno("EventLoop");
  }
}

EventLoop::~EventLoop() {
  ::close(timerFd_);
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::wake() {
  std::uint64_t one = 1;
  // EAGAIN means the counter is already huge: the loop is awake anyway.
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  wake();
}

TimerId EventLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  Clock::time_point deadline = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
  std::lock_guard lock(mutex_);
  TimerId id = nextTimerId_++;
  timers_.emplace(std::pair(deadline, id), std::move(task));
  timerDeadlines_.emplace(id, deadline);
  armTimerLocked();
  return id;
}

bool EventLoop::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = timerDeadlines_.find(id);
    if (it == timerDeadlines_.end()) return false;
    auto node = timers_.extract(std::pair(it->second, id));
    dropped = std::move(node.mapped());
    timerDeadlines_.erase(it);
  }
  // An earlier arming may now fire for nothing; runDueTimers re-arms.
  return true;
}

void EventLoop::armTimerLocked() {
  Clock::time_point next = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
  if (next == armedFor_) return;
  itimerspec spec{};
  if (next != Clock::time_point::max()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    // An all-zero value would disarm the timer instead of firing it.
    if (ns <= 0) ns = 1;
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  // steady_clock is CLOCK_MONOTONIC on Linux, so deadlines map one to one.
  if (::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    throwErrno("timerfd_settime");
  }
  armedFor_ = next;
}

FdWatch EventLoop::watchFd(int fd, std::uint32_t epollEvents,
                           std::function<void(std::uint32_t events)> callback) {
  checkLoopThread(*this, "watchFd");
  std::uint64_t id = nextWatchId_++;
  epoll_event ev{};
  ev.events = epollEvents;
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) throwErrno("epoll_ctl");
  watches_.emplace(id, std::make_shared<Watch>(Watch{fd, std::move(callback)}));
  return FdWatch(this, id);
}

void EventLoop::removeWatch(std::uint64_t id) {
  checkLoopThread(*this, "removeWatch");
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  // Fails only when the descriptor is already closed, which removed it.
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
  watches_.erase(it);
}

void EventLoop::runPosted() {
  drainCounter(wakeFd_);
  // Only what was queued before this batch: a task that posts itself again
  // must not starve descriptors and timers.
  std::size_t count;
  {
    std::lock_guard lock(mutex_);
    count = posted_.size();
  }
  for (; count > 0; --count) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The counter was drained above: signal the tasks still queued again
      // so the next run() finds them.
      wake();
      throw;
    }
  }
}

void EventLoop::runDueTimers() {
  drainCounter(timerFd_);
  const Clock::time_point now = Clock::now();
  TimerId firstLater;
  {
    std::lock_guard lock(mutex_);
    armedFor_ = Clock::time_point::max();  // the one-shot timer has expired
    firstLater = nextTimerId_;
  }
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.begin();
      // Timers added by these tasks wait for the next round.
      if (it == timers_.end() || it->first.first > now || it->first.second >= firstLater) {
        armTimerLocked();
        return;
      }
      timerDeadlines_.erase(it->first.second);
      task = std::move(it->second);
      timers_.erase(it);
      armTimerLocked();
    }
    task();
  }
}

void EventLoop::dispatchOnce(int timeoutMs) {
  epoll_event events[32];
  int n = ::epoll_wait(epollFd_, events, 32, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return;
    throwErrno("epoll_wait");
  }
  for (int i = 0; i < n; ++i) {
    std::uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      runPosted();
    } else if (tag == kTimerTag) {
      runDueTimers();
    } else {
      // An earlier callback of this batch may have removed the watch; ids
      // are never reused, so a stale event finds nothing.
      auto it = watches_.find(tag);
      if (it == watches_.end()) continue;
      std::shared_ptr<Watch> watch = it->second;
      watch->callback(events[i].events);
    }
  }
}

namespace {

// Marks the loop as running for one scope, also when a task throws.
class RunningScope {
 public:
  explicit RunningScope(bool& running) : running_(running) {
    if (running_) {
      std::fprintf(stderr, "EventLoop: run() entered twice\n");
      std::abort();
    }
    running_ = true;
  }
  ~RunningScope() { running_ = false; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  bool& running_;
};

}  // namespace

void EventLoop::run() {
  loopThread_.store(std::this_thread::get_id());
  RunningScope scope(running_);
  while (!stopRequested_.exchange(false)) dispatchOnce(-1);
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  checkLoopThread(*this, "runUntil");
  RunningScope scope(running_);
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    if (stopRequested_.exchange(false)) return done();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return done();
    dispatchOnce(static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
  }
  return true;
}

void EventLoop::dispatchReady() {
  checkLoopThread(*this, "dispatchReady");
  RunningScope scope(running_);
  dispatchOnce(0);
}

void EventLoop::stop() {
  stopRequested_.store(true);
  wake();
}

}  // namespace vexo

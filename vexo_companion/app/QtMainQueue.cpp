#include "app/QtMainQueue.h"

#include <QMetaObject>

#include <algorithm>

namespace vexo {
namespace {

// noexcept: an exception leaving a task stops the process here, with the
// exception's name and text, instead of unwinding through Qt's loop.
void runTask(const std::function<void()>& task) noexcept { task(); }

}  // namespace

QtMainQueue::QtMainQueue() : mainThread_(std::this_thread::get_id()) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { runDueTimers(); });
}

QtMainQueue::~QtMainQueue() {
  timer_.stop();
  // Pending tasks go here, outside the lock: their captures may post.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(posted_);
}

void QtMainQueueContext::runPosted() { queue_.runPosted(); }

void QtMainQueueContext::arm() { queue_.arm(); }

void QtMainQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  // One queued call per task, so that Qt's events and a nested loop
  // interleave with the tasks as they would with one event each.
  QMetaObject::invokeMethod(&context_, "runPosted", Qt::QueuedConnection);
}

void QtMainQueue::runPosted() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (posted_.empty()) return;
    task = std::move(posted_.front());
    posted_.pop_front();
  }
  runTask(task);
}

TimerId QtMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  const Clock::time_point deadline = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextTimerId_++;
    timers_.emplace(std::pair(deadline, id), std::move(task));
    deadlines_.emplace(id, deadline);
  }
  // The QTimer belongs to the main thread; another thread asks it to re-arm.
  if (isMainThread()) {
    arm();
  } else {
    QMetaObject::invokeMethod(&context_, "arm", Qt::QueuedConnection);
  }
  return id;
}

bool QtMainQueue::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  auto node = timers_.extract(std::pair(it->second, id));
  dropped = std::move(node.mapped());
  deadlines_.erase(it);
  // A timer armed for it fires for nothing and re-arms.
  return true;
}

void QtMainQueue::arm() {
  Clock::time_point next;
  {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) {
      timer_.stop();
      return;
    }
    next = timers_.begin()->first.first;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  timer_.start(static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000)));
}

void QtMainQueue::runDueTimers() {
  const Clock::time_point now = Clock::now();
  TimerId firstLater;
  {
    std::lock_guard lock(mutex_);
    firstLater = nextTimerId_;
  }
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.begin();
      // Timers added by these tasks wait for the next round.
      if (it == timers_.end() || it->first.first > now || it->first.second >= firstLater) break;
      deadlines_.erase(it->first.second);
      task = std::move(it->second);
      timers_.erase(it);
    }
    runTask(task);
  }
  arm();
}

}  // namespace vexo

#include "kit/ManualMainQueue.h"

#include <algorithm>

namespace vexo::test {

void ManualMainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

TimerId ManualMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  const TimerId id = nextId_++;
  timers_.emplace(std::pair(now_ + std::max(delay, std::chrono::milliseconds(0)), id), std::move(task));
  return id;
}

bool ManualMainQueue::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(timers_, [id](const auto& timer) { return timer.first.second == id; }) > 0;
}

void ManualMainQueue::runPosted() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(posted_);
    }
    if (batch.empty()) return;
    for (auto& task : batch) task();
  }
}

void ManualMainQueue::advance(std::chrono::milliseconds step) {
  std::chrono::milliseconds end;
  {
    std::lock_guard lock(mutex_);
    end = now_ + step;
  }
  for (;;) {
    runPosted();
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > end) {
        now_ = end;
        return;
      }
      auto first = timers_.begin();
      now_ = first->first.first;
      task = std::move(first->second);
      timers_.erase(first);
    }
    task();
  }
}

std::chrono::milliseconds ManualMainQueue::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::vector<std::chrono::milliseconds> ManualMainQueue::pendingDelays() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& timer : timers_) delays.push_back(timer.first.first - now_);
  return delays;
}

}  // namespace vexo::test

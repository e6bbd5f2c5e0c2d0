#include "support/MainQueue.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vexo {
namespace {

// The installed queue, and the calls handed to it. A call counts itself
// in the slot of the installation epoch it saw; setShared() moves to the
// next epoch and waits until the previous slot is empty, so no call is
// still inside the queue it replaced. A counter rather than a lock: a call
// may come back in from inside another (a task destroyed by a cancel may
// post), and new calls never hold up the wait.
std::mutex installing;  // one installation at a time
std::atomic<MainQueue*> installed{nullptr};
std::atomic<bool> everInstalled{false};
std::atomic<std::uint64_t> epoch{0};
std::atomic<std::uint64_t> visits[2];

class Visit {
 public:
  Visit() {
    for (;;) {
      seen_ = epoch.load();
      visits[seen_ & 1].fetch_add(1);
      if (epoch.load() == seen_) break;
      leave();  // an installation began meanwhile: count in the new epoch
    }
    queue_ = installed.load();
  }
  ~Visit() { leave(); }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

  MainQueue* queue() const { return queue_; }

 private:
  void leave() {
    if (visits[seen_ & 1].fetch_sub(1) == 1) visits[seen_ & 1].notify_all();
  }

  std::uint64_t seen_ = 0;
  MainQueue* queue_ = nullptr;
};

class InstalledQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override {
    Visit visit;
    if (MainQueue* queue = visit.queue()) queue->post(std::move(task));
  }
  TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    Visit visit;
    MainQueue* queue = visit.queue();
    return queue != nullptr ? queue->postAfter(delay, std::move(task)) : 0;
  }
  bool cancel(TimerId id) override {
    Visit visit;
    MainQueue* queue = visit.queue();
    return queue != nullptr && queue->cancel(id);
  }
  bool isMainThread() const override {
    Visit visit;
    MainQueue* queue = visit.queue();
    return queue != nullptr && queue->isMainThread();
  }
};

// Never destroyed: workers may still call it while the process exits.
InstalledQueue& forwarder() {
  static InstalledQueue* const queue = new InstalledQueue();
  return *queue;
}

}  // namespace

MainQueue& MainQueue::shared() {
  if (!everInstalled.load()) {
    std::fprintf(stderr, "MainQueue::shared() used before a main queue was installed\n");
    std::abort();
  }
  return forwarder();
}

MainQueue* MainQueue::setShared(MainQueue* queue) {
  std::lock_guard lock(installing);
  if (queue != nullptr) everInstalled.store(true);
  MainQueue* previous = installed.exchange(queue);
  std::atomic<std::uint64_t>& before = visits[epoch.fetch_add(1) & 1];
  for (std::uint64_t left = before.load(); left != 0; left = before.load()) before.wait(left);
  return previous;
}

MainQueue* MainQueue::sharedOrNull() { return installed.load() != nullptr ? &forwarder() : nullptr; }

void assertMainThread([[maybe_unused]] const char* where) {
#ifndef NDEBUG
  Visit visit;
  MainQueue* queue = visit.queue();
  if (queue != nullptr && !queue->isMainThread()) {
    std::fprintf(stderr, "%s must run on the main thread\n", where);
    std::abort();
  }
#endif
}

}  // namespace vexo

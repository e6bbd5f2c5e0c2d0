#include "kit/PostingWorkers.h"

#include <chrono>

#include "support/MainQueue.h"

namespace vexo::test {

PostingWorkers::PostingWorkers(int count) {
  MainQueue& kept = MainQueue::shared();
  for (int i = 0; i < count; ++i) {
    workers_.emplace_back([this, &kept] {
      while (!done_) {
        const bool after = gone_.load();
        const auto note = [this, after] { ranAfterGone_ += after ? 1 : 0; };
        kept.post(note);
        MainQueue::shared().postAfter(std::chrono::milliseconds(0), note);
        if (MainQueue* lookedUp = MainQueue::sharedOrNull()) lookedUp->post(note);
        ++posted_;
      }
    });
  }
}

PostingWorkers::~PostingWorkers() { stop(); }

void PostingWorkers::waitForMore(int rounds) const {
  const int target = posted_ + rounds;
  while (posted_ < target) std::this_thread::yield();
}

void PostingWorkers::stop() {
  done_ = true;
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace vexo::test

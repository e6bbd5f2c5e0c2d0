#include "support/MainQueue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vexo {
namespace {

std::atomic<MainQueue*> installed{nullptr};

}  // namespace

MainQueue& MainQueue::shared() {
  MainQueue* queue = installed.load();
  if (queue == nullptr) {
    std::fprintf(stderr, "MainQueue::shared() used before a main queue was installed\n");
    std::abort();
  }
  return *queue;
}

MainQueue* MainQueue::setShared(MainQueue* queue) { return installed.exchange(queue); }

MainQueue* MainQueue::sharedOrNull() { return installed.load(); }

void assertMainThread([[maybe_unused]] const char* where) {
#ifndef NDEBUG
  MainQueue* queue = installed.load();
  if (queue != nullptr && !queue->isMainThread()) {
    std::fprintf(stderr, "%s must run on the main thread\n", where);
    std::abort();
  }
#endif
}

}  // namespace vexo

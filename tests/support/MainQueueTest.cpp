#include "support/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kPatience{30'000};

TEST(MainQueueTest, EventLoopQueueRunsWorkFromOtherThreadsOnTheMainThread) {
  EventLoop loop;
  EventLoopMainQueue main(loop);
  ScopedMainQueue installed(main);
  EXPECT_TRUE(MainQueue::shared().isMainThread());

  int posted = 0;
  int delayed = 0;
  bool cancelledRan = false;
  bool offMainThread = false;
  std::thread([&] {
    offMainThread = !MainQueue::shared().isMainThread();
    MainQueue::shared().post([&] {
      assertMainThread("posted task");
      ++posted;
    });
    TimerId doomed = MainQueue::shared().postAfter(milliseconds(5), [&] { cancelledRan = true; });
    MainQueue::shared().cancel(doomed);
    MainQueue::shared().postAfter(milliseconds(10), [&] { ++delayed; });
  }).join();
  EXPECT_TRUE(offMainThread);
  EXPECT_TRUE(loop.runUntil([&] { return posted == 1 && delayed == 1; }, kPatience));
  EXPECT_FALSE(cancelledRan);
}

// Each call reaches the queue installed at that moment, through the one
// shared object.
TEST(MainQueueTest, InstallationsNestAndRestore) {
  EventLoop firstLoop, secondLoop;
  EventLoopMainQueue first(firstLoop);
  EventLoopMainQueue second(secondLoop);
  const bool hadOne = MainQueue::sharedOrNull() != nullptr;
  const auto lands = [](EventLoop& loop) {
    bool ran = false;
    MainQueue::shared().post([&] { ran = true; });
    return loop.runUntil([&] { return ran; }, kPatience);
  };
  {
    ScopedMainQueue outer(first);
    MainQueue& shared = MainQueue::shared();
    {
      ScopedMainQueue inner(second);
      EXPECT_EQ(&MainQueue::shared(), &shared);
      EXPECT_TRUE(lands(secondLoop));
    }
    EXPECT_TRUE(lands(firstLoop));
  }
  EXPECT_EQ(MainQueue::sharedOrNull() != nullptr, hadOne);
}

// Quitting while workers still post: once the queue is uninstalled nothing
// posted reaches it, through a reference kept from before or a fresh look
// up, and destroying it then is safe while the workers go on posting.
TEST(MainQueueTest, PostsToAGoneQueueAreDropped) {
  auto loop = std::make_unique<EventLoop>();
  auto queue = std::make_unique<EventLoopMainQueue>(*loop);
  MainQueue* previous = MainQueue::setShared(queue.get());
  MainQueue& kept = MainQueue::shared();
  std::atomic<bool> gone{false}, done{false};
  std::atomic<int> posted{0}, ranAfterGone{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!done) {
        const bool after = gone.load();
        kept.post([&, after] { ranAfterGone += after ? 1 : 0; });
        MainQueue::shared().postAfter(milliseconds(0), [&, after] { ranAfterGone += after ? 1 : 0; });
        if (MainQueue* lookedUp = MainQueue::sharedOrNull()) lookedUp->post([] {});
        ++posted;
      }
    });
  }
  ASSERT_TRUE(loop->runUntil([&] { return posted > 2000; }, kPatience));
  MainQueue::setShared(previous);
  gone = true;
  // The queue is still there: what the workers post now must not reach it.
  const int before = posted;
  ASSERT_TRUE(loop->runUntil([&] { return posted > before + 2000; }, kPatience));
  queue.reset();
  loop.reset();
  const int afterDestroyed = posted;
  while (posted < afterDestroyed + 2000) std::this_thread::yield();
  done = true;
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(ranAfterGone, 0);
  EXPECT_FALSE(kept.isMainThread());
  EXPECT_EQ(kept.postAfter(milliseconds(0), [] {}), 0u);
  EXPECT_FALSE(kept.cancel(1));
}

// Before any queue: a program that forgot to install one stops at once.
// (The death test runs the test afresh, before anything installed a queue.)
TEST(MainQueueDeathTest, SharedBeforeAnyQueueWasInstalledAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MainQueue::shared(), "before a main queue was installed");
}

TEST(MainQueueTest, AssertMainThreadPassesOnTheMainThreadOrWithoutAQueue) {
  MainQueue* previous = MainQueue::setShared(nullptr);
  std::thread([] { assertMainThread("no queue installed"); }).join();
  EventLoop loop;
  EventLoopMainQueue main(loop);
  MainQueue::setShared(&main);
  assertMainThread("main thread");
  MainQueue::setShared(previous);
}

#ifndef NDEBUG
TEST(MainQueueDeathTest, AssertMainThreadAbortsOffTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EventLoop loop;
  EventLoopMainQueue main(loop);
  ScopedMainQueue installed(main);
  EXPECT_DEATH(std::thread([] { assertMainThread("Settings::refresh"); }).join(),
               "Settings::refresh must run on the main thread");
}
#endif

}  // namespace
}  // namespace vexo

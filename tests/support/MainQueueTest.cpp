#include "support/MainQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "kit/PostingWorkers.h"
#include "support/Patience.h"

namespace vexo {
namespace {

using std::chrono::milliseconds;
using test::kPatience;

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
  test::PostingWorkers workers(4);
  ASSERT_TRUE(loop->runUntil([&] { return workers.posted() > 2000; }, kPatience));
  MainQueue::setShared(previous);
  workers.markGone();
  // The queue is still there: what the workers post now must not reach it.
  const int before = workers.posted();
  ASSERT_TRUE(loop->runUntil([&] { return workers.posted() > before + 2000; }, kPatience));
  queue.reset();
  loop.reset();
  workers.waitForMore(2000);
  workers.stop();
  EXPECT_EQ(workers.ranAfterGone(), 0);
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

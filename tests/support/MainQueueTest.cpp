#include "support/MainQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  EXPECT_EQ(&MainQueue::shared(), &main);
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

TEST(MainQueueTest, InstallationsNestAndRestore) {
  EventLoop loop;
  EventLoopMainQueue first(loop);
  EventLoopMainQueue second(loop);
  MainQueue* original = MainQueue::sharedOrNull();
  {
    ScopedMainQueue outer(first);
    {
      ScopedMainQueue inner(second);
      EXPECT_EQ(MainQueue::sharedOrNull(), &second);
    }
    EXPECT_EQ(MainQueue::sharedOrNull(), &first);
  }
  EXPECT_EQ(MainQueue::sharedOrNull(), original);
}

TEST(MainQueueDeathTest, SharedWithoutAnInstalledQueueAborts) {
  MainQueue* previous = MainQueue::setShared(nullptr);
  EXPECT_DEATH(MainQueue::shared(), "before a main queue was installed");
  MainQueue::setShared(previous);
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

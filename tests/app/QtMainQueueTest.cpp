#include "app/QtMainQueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/QtEventLoopDriver.h"
#include "kit/PostingWorkers.h"
#include "support/EventLoop.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

// Runs Qt's loop until `done()` holds; false after `limit`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

TEST(QtMainQueueTest, PostsRunOnTheMainThreadInOrderPerPoster) {
  QtMainQueue queue;
  ScopedMainQueue installed(queue);
  constexpr int kThreads = 3, kPerThread = 300;
  std::vector<std::vector<int>> seen(kThreads + 1);
  std::atomic<int> offMain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_FALSE(queue.isMainThread());
      for (int i = 0; i < kPerThread; ++i) {
        queue.post([&, t, i] {
          if (!queue.isMainThread()) ++offMain;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (int i = 0; i < kPerThread; ++i) queue.post([&, i] { seen[kThreads].push_back(i); });
  EXPECT_TRUE(queue.isMainThread());
  // The tasks run while the threads still post: each reaches the main
  // thread through the queue alone.
  const bool allRan = spinUntil([&] {
    for (const auto& list : seen) {
      if (list.size() < kPerThread) return false;
    }
    return true;
  });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(allRan);
  EXPECT_EQ(offMain.load(), 0);
  std::vector<int> expected(kPerThread);
  for (int i = 0; i < kPerThread; ++i) expected[i] = i;
  for (const auto& list : seen) EXPECT_EQ(list, expected);
}

TEST(QtMainQueueTest, DelayedTasksRunInDeadlineOrderAndCancelledOnesNever) {
  QtMainQueue queue;
  std::vector<std::string> ran;
  // Before the first post: the late task is due 300 ms after its post,
  // far more than a slow (sanitized, loaded) machine takes to post the
  // rest, each of which is due no earlier than the one posted before it.
  const auto start = std::chrono::steady_clock::now();
  queue.postAfter(300ms, [&] { ran.push_back("late"); });
  const TimerId first = queue.postAfter(0ms, [&] { ran.push_back("now"); });
  queue.postAfter(10ms, [&] { ran.push_back("early-1"); });
  queue.postAfter(10ms, [&] { ran.push_back("early-2"); });
  const TimerId cancelled = queue.postAfter(20ms, [&] { ran.push_back("cancelled"); });
  EXPECT_TRUE(queue.cancel(cancelled));
  EXPECT_FALSE(queue.cancel(cancelled));
  ASSERT_TRUE(spinUntil([&] { return ran.size() >= 4; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "early-1", "early-2", "late"}));
  EXPECT_FALSE(queue.cancel(first)) << "a timer that ran cannot be cancelled";
  EXPECT_FALSE(queue.cancel(0));
}

// A delayed task posted by a worker arms the main thread's timer, and a
// task it posts from inside a timer waits for the next round.
TEST(QtMainQueueTest, DelayedTaskFromAnotherThreadRunsOnTheMainThread) {
  QtMainQueue queue;
  std::atomic<bool> onMain{false};
  std::atomic<bool> ran{false};
  std::thread([&] {
    queue.postAfter(5ms, [&] {
      onMain = queue.isMainThread();
      queue.postAfter(0ms, [&] { ran = true; });
    });
  }).join();
  ASSERT_TRUE(spinUntil([&] { return ran.load(); }));
  EXPECT_TRUE(onMain.load());
}

TEST(QtMainQueueTest, CancelFromAnotherThreadStopsAPendingTimer) {
  QtMainQueue queue;
  bool cancelledRan = false, laterRan = false;
  const TimerId id = queue.postAfter(30ms, [&] { cancelledRan = true; });
  queue.postAfter(60ms, [&] { laterRan = true; });
  bool cancelled = false;
  std::thread([&] { cancelled = queue.cancel(id); }).join();
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(spinUntil([&] { return laterRan; }));
  EXPECT_FALSE(cancelledRan);
}

TEST(QtMainQueueTest, TasksPendingAtDestructionNeverRun) {
  bool ran = false;
  {
    QtMainQueue queue;
    queue.post([&] { ran = true; });
    queue.postAfter(0ms, [&] { ran = true; });
  }
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
}

// The application quitting while workers still post: once its queue is
// uninstalled their tasks are dropped, and the queue can go while they post.
TEST(QtMainQueueTest, WorkersPostingWhileTheQueueGoesAreDropped) {
  auto queue = std::make_unique<QtMainQueue>();
  MainQueue* previous = MainQueue::setShared(queue.get());
  test::PostingWorkers workers(3);
  ASSERT_TRUE(spinUntil([&] { return workers.posted() > 1000; }));
  MainQueue::setShared(previous);
  workers.markGone();
  const int before = workers.posted();
  ASSERT_TRUE(spinUntil([&] { return workers.posted() > before + 1000; }));
  queue.reset();
  workers.waitForMore(1000);
  workers.stop();
  QCoreApplication::processEvents();
  EXPECT_EQ(workers.ranAfterGone(), 0);
}

// The features' descriptors, timers and posted tasks live on an EventLoop;
// in the application Qt's loop runs it.
TEST(QtEventLoopDriverTest, QtLoopRunsTheEventLoopsTasksTimersAndWatches) {
  EventLoop loop;
  QtEventLoopDriver driver(loop);
  std::array<int, 2> pipe{-1, -1};
  ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK), 0);
  std::vector<std::string> ran;
  FdWatch watch = loop.watchFd(pipe[0], EPOLLIN, [&](std::uint32_t) {
    char byte;
    while (::read(pipe[0], &byte, 1) == 1) ran.push_back(std::string("fd:") + byte);
  });
  // Posted before the timer is set: a thread's start can take longer than
  // the timer's delay on a loaded machine.
  std::thread([&] { loop.post([&] { ran.push_back("posted"); }); }).join();
  loop.postAfter(20ms, [&] { ran.push_back("timer"); });
  ASSERT_TRUE(spinUntil([&] { return ran.size() == 2; }));
  ASSERT_EQ(::write(pipe[1], "a", 1), 1);
  ASSERT_TRUE(spinUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "timer", "fd:a"}));
  watch.reset();
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// A Qt loop nested in one of the loop's tasks (a modal dialog) does not
// run the loop's next task inside the first one.
TEST(QtEventLoopDriverTest, NestedQtLoopDoesNotReenterTheEventLoop) {
  EventLoop loop;
  QtEventLoopDriver driver(loop);
  std::vector<std::string> ran;
  loop.post([&] {
    ran.push_back("outer-begin");
    loop.post([&] { ran.push_back("inner"); });
    QEventLoop nested;
    QTimer::singleShot(50, &nested, &QEventLoop::quit);
    nested.exec();
    ran.push_back("outer-end");
  });
  ASSERT_TRUE(spinUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"outer-begin", "outer-end", "inner"}));
}

}  // namespace
}  // namespace vexo

#include "support/EventLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include "support/Patience.h"

namespace vexo {
namespace {

using std::chrono::milliseconds;
// Generous: these waits end as soon as the work is done.
using test::kPatience;

// A pipe closed at the end of the test.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    for (int fd : fds) ::close(fd);
  }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  void put(std::string_view bytes) const {
    ASSERT_EQ(::write(writeEnd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::array<int, 2> fds{-1, -1};
};

TEST(EventLoopTest, PostsFromManyThreadsRunInOrderPerPoster) {
  EventLoop loop;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);  // loop thread only
  std::size_t total = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        loop.post([&, t, i] {
          EXPECT_TRUE(loop.isLoopThread());
          seen[t].push_back(i);
          ++total;
        });
      }
    });
  }
  EXPECT_TRUE(loop.runUntil([&] { return total == kThreads * kPerThread; }, kPatience));
  for (auto& t : posters) t.join();
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(list[i], i);
  }
}

TEST(EventLoopTest, TimersFireInDeadlineOrder) {
  EventLoop loop;
  std::vector<std::string> fired;
  for (auto [delay, name] : std::vector<std::pair<int, std::string>>{
           {60, "60"}, {20, "20a"}, {40, "40"}, {0, "0"}, {20, "20b"}}) {
    loop.postAfter(milliseconds(delay), [&fired, name = name] { fired.push_back(name); });
  }
  EXPECT_TRUE(loop.runUntil([&] { return fired.size() == 5; }, kPatience));
  EXPECT_EQ(fired, (std::vector<std::string>{"0", "20a", "20b", "40", "60"}));
}

TEST(EventLoopTest, CancelledTimerNeverRuns) {
  EventLoop loop;
  bool cancelledRan = false;
  bool done = false;
  TimerId doomed = loop.postAfter(milliseconds(10), [&] { cancelledRan = true; });
  EXPECT_TRUE(loop.cancel(doomed));
  EXPECT_FALSE(loop.cancel(doomed));
  EXPECT_FALSE(loop.cancel(0));
  TimerId later = loop.postAfter(milliseconds(30), [&] { done = true; });
  EXPECT_TRUE(loop.runUntil([&] { return done; }, kPatience));
  EXPECT_FALSE(cancelledRan);
  EXPECT_FALSE(loop.cancel(later)) << "a timer that ran cannot be cancelled";
}

// Both timers are due in the same round; the first cancels the second.
TEST(EventLoopTest, TimerCancelsAnotherDueInTheSameRound) {
  EventLoop loop;
  bool secondRan = false;
  bool cancelled = false;
  TimerId second = 0;
  loop.postAfter(milliseconds(0), [&] { cancelled = loop.cancel(second); });
  second = loop.postAfter(milliseconds(0), [&] { secondRan = true; });
  std::this_thread::sleep_for(milliseconds(5));
  bool flushed = false;
  loop.postAfter(milliseconds(1), [&] { flushed = true; });
  EXPECT_TRUE(loop.runUntil([&] { return flushed; }, kPatience));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(secondRan);
}

// The loop sleeps with no timer armed; a timer added from elsewhere must
// wake it.
TEST(EventLoopTest, TimerFromAnotherThreadWakesABlockedLoop) {
  EventLoop loop;
  std::promise<void> ran;
  std::thread runner([&] { loop.run(); });
  std::thread([&] {
    loop.postAfter(milliseconds(5), [&] { ran.set_value(); });
  }).join();
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  loop.stop();
  runner.join();
}

TEST(EventLoopTest, TaskThatRepostsItselfDoesNotStarveTimersOrFds) {
  EventLoop loop;
  bool timerRan = false;
  bool fdSeen = false;
  bool stopSpinning = false;
  Pipe pipe;
  pipe.put("x");
  FdWatch watch = loop.watchFd(pipe.readEnd(), EPOLLIN, [&](std::uint32_t) { fdSeen = true; });
  std::function<void()> spin = [&] {
    if (!stopSpinning) loop.post(spin);
  };
  loop.post(spin);
  loop.postAfter(milliseconds(1), [&] { timerRan = true; });
  EXPECT_TRUE(loop.runUntil([&] { return timerRan && fdSeen; }, kPatience));
  stopSpinning = true;
  loop.runUntil([] { return false; }, milliseconds(10));
}

TEST(EventLoopTest, WatchSeesPipeDataAndHangup) {
  EventLoop loop;
  Pipe pipe;
  std::string received;
  bool hungUp = false;
  FdWatch watch = loop.watchFd(pipe.readEnd(), EPOLLIN, [&](std::uint32_t events) {
    char buffer[64];
    ssize_t n = ::read(pipe.readEnd(), buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    if ((events & EPOLLHUP) && n == 0) hungUp = true;
  });
  std::thread writer([&] {
    pipe.put("hello ");
    pipe.put("world");
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
  });
  EXPECT_TRUE(loop.runUntil([&] { return hungUp; }, kPatience));
  writer.join();
  EXPECT_EQ(received, "hello world");
}

// The pipe stays readable (level-triggered), so a watch that survived its
// own reset() would be called again. The callback's captured state must
// stay alive while it runs (ASan checks that).
TEST(EventLoopTest, WatchRemovedInsideItsOwnCallbackIsNotCalledAgain) {
  EventLoop loop;
  Pipe pipe;
  pipe.put("x");
  int calls = 0;
  FdWatch watch;
  std::string tag(100, 't');
  watch = loop.watchFd(pipe.readEnd(), EPOLLIN, [&, tag](std::uint32_t) {
    ++calls;
    watch.reset();
    EXPECT_EQ(tag.size(), 100u);
  });
  int rounds = 0;
  std::function<void()> tick = [&] {
    if (++rounds < 20) loop.post(tick);
  };
  loop.post(tick);
  EXPECT_TRUE(loop.runUntil([&] { return rounds >= 20; }, kPatience));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(watch);
}

// Both pipes are ready in one epoll batch; whichever runs first removes the
// other, whose pending event must then be dropped.
TEST(EventLoopTest, WatchRemovedByAnotherCallbackOfTheSameBatch) {
  EventLoop loop;
  Pipe a, b;
  a.put("x");
  b.put("x");
  int calls = 0;
  FdWatch watchA, watchB;
  watchA = loop.watchFd(a.readEnd(), EPOLLIN, [&](std::uint32_t) {
    ++calls;
    watchA.reset();
    watchB.reset();
  });
  watchB = loop.watchFd(b.readEnd(), EPOLLIN, [&](std::uint32_t) {
    ++calls;
    watchA.reset();
    watchB.reset();
  });
  EXPECT_TRUE(loop.runUntil([&] { return !watchA && !watchB; }, kPatience));
  loop.runUntil([] { return false; }, milliseconds(20));
  EXPECT_EQ(calls, 1);
}

TEST(EventLoopTest, WatchAddedFromACallback) {
  EventLoop loop;
  Pipe first, second;
  second.put("x");
  first.put("x");
  FdWatch watchFirst, watchSecond;
  bool secondSeen = false;
  watchFirst = loop.watchFd(first.readEnd(), EPOLLIN, [&](std::uint32_t) {
    watchFirst.reset();
    watchSecond = loop.watchFd(second.readEnd(), EPOLLIN, [&](std::uint32_t) {
      secondSeen = true;
      watchSecond.reset();
    });
  });
  EXPECT_TRUE(loop.runUntil([&] { return secondSeen; }, kPatience));
}

TEST(EventLoopTest, WatchErrors) {
  EventLoop loop;
  Pipe pipe;
  bool seen = false;
  FdWatch watch = loop.watchFd(pipe.readEnd(), EPOLLIN, [&](std::uint32_t) { seen = true; });
  auto errnoOf = [&](int fd) {
    try {
      FdWatch again = loop.watchFd(fd, EPOLLIN, [](std::uint32_t) {});
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(errnoOf(pipe.readEnd()), EEXIST);
  EXPECT_EQ(errnoOf(-1), EBADF);
  // The refused second watch leaves the first one working.
  pipe.put("x");
  EXPECT_TRUE(loop.runUntil([&] { return seen; }, kPatience));
}

TEST(EventLoopTest, StopFromAnotherThreadEndsRun) {
  EventLoop loop;
  std::promise<bool> onLoopThread;
  std::thread runner([&] { loop.run(); });
  loop.post([&] { onLoopThread.set_value(loop.isLoopThread()); });
  auto answer = onLoopThread.get_future();
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_FALSE(loop.isLoopThread());
  std::thread([&] { loop.stop(); }).join();
  runner.join();  // hangs (and times the test out) if stop() were lost
}

TEST(EventLoopTest, StopBeforeRunMakesRunReturn) {
  EventLoop loop;
  loop.stop();
  loop.run();
  // The stop was used up: the loop runs again until the next one.
  bool ran = false;
  loop.post([&] {
    ran = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(ran);
}

TEST(EventLoopTest, ThrowingTaskLeavesRunAndKeepsLaterTasks) {
  EventLoop loop;
  bool laterRan = false;
  loop.post([] { throw std::runtime_error("task failed"); });
  loop.post([&] { laterRan = true; });
  EXPECT_THROW(loop.runUntil([&] { return laterRan; }, kPatience), std::runtime_error);
  EXPECT_TRUE(loop.runUntil([&] { return laterRan; }, kPatience));
}

TEST(EventLoopTest, RunUntilGivesUpAfterItsTimeout) {
  EventLoop loop;
  EXPECT_FALSE(loop.runUntil([] { return false; }, milliseconds(20)));
}

#ifndef NDEBUG
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// A host loop polls the ready descriptor and dispatches without blocking:
// posted tasks, due timers and watched descriptors all make it readable,
// and dispatching what is ready leaves it quiet again.
TEST(EventLoopTest, HostLoopSeesReadinessAndDispatchesWithoutWaiting) {
  EventLoop loop;
  EXPECT_FALSE(readable(loop.readyDescriptor()));
  loop.dispatchReady();  // nothing ready: returns at once

  std::vector<std::string> ran;
  loop.post([&] { ran.push_back("posted"); });
  ASSERT_TRUE(readable(loop.readyDescriptor()));
  loop.dispatchReady();
  EXPECT_EQ(ran, std::vector<std::string>{"posted"});
  EXPECT_FALSE(readable(loop.readyDescriptor()));

  loop.postAfter(milliseconds(1), [&] { ran.push_back("timer"); });
  Pipe pipe;
  FdWatch watch = loop.watchFd(pipe.readEnd(), EPOLLIN, [&](std::uint32_t) {
    char byte;
    ASSERT_EQ(::read(pipe.readEnd(), &byte, 1), 1);
    ran.push_back("fd");
  });
  pipe.put("x");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ran.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{loop.readyDescriptor(), POLLIN, 0};
    ::poll(&entry, 1, 100);
    loop.dispatchReady();
  }
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_FALSE(readable(loop.readyDescriptor()));
}

TEST(EventLoopDeathTest, WatchFromAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EventLoop loop;
  Pipe pipe;
  EXPECT_DEATH(std::thread([&] {
                 FdWatch watch = loop.watchFd(pipe.readEnd(), EPOLLIN, [](std::uint32_t) {});
               }).join(),
               "off the loop thread");
}
#endif

}  // namespace
}  // namespace vexo

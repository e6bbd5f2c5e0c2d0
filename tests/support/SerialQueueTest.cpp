#include "support/SerialQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include "support/Patience.h"

namespace vexo {
namespace {

using std::chrono::milliseconds;
using test::kPatience;

TEST(SerialQueueTest, TasksRunOnTheQueueThreadNamedAfterTheQueue) {
  SerialQueue queue("com.vexoinput.companion.models.ipc");
  EXPECT_EQ(queue.name(), "com.vexoinput.companion.models.ipc");
  EXPECT_FALSE(queue.isCurrent());
  auto [isCurrent, threadName, threadId] = queue.sync([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::tuple(queue.isCurrent(), std::string(name), std::this_thread::get_id());
  });
  EXPECT_TRUE(isCurrent);
  EXPECT_EQ(threadName, "models.ipc");
  EXPECT_NE(threadId, std::this_thread::get_id());
}

TEST(SerialQueueTest, SyncReturnsValuesAndRethrows) {
  SerialQueue queue("test.sync");
  EXPECT_EQ(queue.sync([] { return 42; }), 42);
  int touched = 0;
  queue.sync([&] { touched = 1; });
  EXPECT_EQ(touched, 1);
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
  EXPECT_EQ(queue.sync([] { return 7; }), 7) << "the queue survives a throwing sync task";
}

TEST(SerialQueueTest, SyncFromTheQueueItselfRunsInline) {
  SerialQueue queue("test.nested");
  int result = queue.sync([&] { return queue.sync([] { return 5; }) + 1; });
  EXPECT_EQ(result, 6);
}

TEST(SerialQueueTest, DestructionRunsWorkPostedBeforeIt) {
  std::atomic<int> count{0};
  {
    SerialQueue queue("test.drain");
    for (int i = 0; i < 1000; ++i) queue.post([&] { ++count; });
  }
  EXPECT_EQ(count, 1000);
}

TEST(SerialQueueTest, PostsFromOneThreadKeepTheirOrder) {
  SerialQueue queue("test.order");
  std::vector<int> seen;  // queue thread only
  for (int i = 0; i < 200; ++i) queue.post([&, i] { seen.push_back(i); });
  std::vector<int> result = queue.sync([&] { return seen; });
  ASSERT_EQ(result.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(result[i], i);
}

TEST(SerialQueueTest, DelayedTasksAndCancelFromOutside) {
  SerialQueue queue("test.timers");
  std::atomic<bool> cancelledRan{false};
  std::promise<void> fired;
  TimerId doomed = queue.postAfter(milliseconds(20), [&] { cancelledRan = true; });
  EXPECT_TRUE(queue.cancel(doomed));
  queue.postAfter(milliseconds(40), [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueueTest, DescriptorWatchesLiveOnTheQueue) {
  SerialQueue queue("test.fds");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::promise<std::string> received;
  FdWatch watch;
  queue.sync([&] {
    watch = queue.loop().watchFd(fds[0], EPOLLIN, [&](std::uint32_t) {
      char buffer[16];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      watch.reset();
      received.set_value(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
    });
  });
  ASSERT_EQ(::write(fds[1], "ping", 4), 4);
  auto answer = received.get_future();
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(answer.get(), "ping");
  queue.sync([] {});  // the watch is gone before the pipe closes
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vexo

// Exits of real child processes, told through pidfds on a real loop.
#include "platform/ProcessExitWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/IdleProcess.h"
#include "support/EventLoop.h"

using namespace std::chrono_literals;

namespace vexo {
namespace {

class ProcessExitWatchTest : public ::testing::Test {
 protected:
  // Gives an exit that should not be told the time to arrive.
  void quiet() {
    loop_.runUntil([] { return false; }, 200ms);
  }

  EventLoop loop_;
  std::vector<std::int32_t> exited_;
  std::unique_ptr<ProcessExitWatch> watch_ =
      std::make_unique<ProcessExitWatch>(loop_, [this](std::int32_t pid) { exited_.push_back(pid); });
};

TEST_F(ProcessExitWatchTest, EachWatchedProcessIsToldOnce) {
  test::IdleProcess first, second, unwatched, dropped;
  const std::int32_t firstPid = first.pid(), secondPid = second.pid();
  watch_->watch(firstPid);
  watch_->watch(secondPid);
  watch_->watch(firstPid);  // again: still one watch
  watch_->watch(dropped.pid());
  watch_->unwatch(dropped.pid());
  EXPECT_EQ(watch_->size(), 2u);

  unwatched.end();
  dropped.end();
  second.end();
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return !exited_.empty(); }));
  first.end();
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return exited_.size() >= 2; }));
  quiet();
  EXPECT_EQ(exited_, (std::vector<std::int32_t>{secondPid, firstPid}));
  EXPECT_EQ(watch_->size(), 0u);
}

TEST_F(ProcessExitWatchTest, ProcessesThatCannotBeWatchedAreIgnored) {
  std::int32_t gone;
  {
    test::IdleProcess child;
    gone = child.pid();
  }  // ended and reaped
  for (std::int32_t pid : {gone, 0, -1}) {
    watch_->watch(pid);
    EXPECT_FALSE(watch_->isWatching(pid)) << pid;
  }
  quiet();
  EXPECT_TRUE(exited_.empty());
}

TEST_F(ProcessExitWatchTest, PastTheLimitTheLeastRecentlyNamedIsDropped) {
  std::vector<std::unique_ptr<test::IdleProcess>> children;
  for (std::size_t i = 0; i <= ProcessExitWatch::kLimit; ++i) children.push_back(std::make_unique<test::IdleProcess>());
  for (std::size_t i = 0; i < ProcessExitWatch::kLimit; ++i) watch_->watch(children[i]->pid());
  watch_->watch(children[0]->pid());  // named again: now children[1] is the oldest
  watch_->watch(children.back()->pid());
  EXPECT_EQ(watch_->size(), ProcessExitWatch::kLimit);
  EXPECT_TRUE(watch_->isWatching(children[0]->pid()));
  EXPECT_FALSE(watch_->isWatching(children[1]->pid()));
  EXPECT_TRUE(watch_->isWatching(children.back()->pid()));
}

TEST_F(ProcessExitWatchTest, TheOwnerMayLetGoFromInsideTheCallback) {
  test::IdleProcess first, second;
  watch_ = std::make_unique<ProcessExitWatch>(loop_, [this](std::int32_t pid) {
    exited_.push_back(pid);
    watch_.reset();
  });
  watch_->watch(first.pid());
  watch_->watch(second.pid());
  first.end();
  second.end();
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return !exited_.empty(); }));
  quiet();
  EXPECT_EQ(exited_.size(), 1u);
  EXPECT_FALSE(watch_);
}

}  // namespace
}  // namespace vexo

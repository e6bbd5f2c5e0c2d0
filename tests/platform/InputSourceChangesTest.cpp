// The input-source change signal: polling only while someone listens, and
// changes delivered on the main thread, once per change.
#include "platform/InputSourceChanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/FakeInputMethod.h"
#include "kit/PrivateSessionBus.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

class InputSourceChangesTest : public ::testing::Test {
 protected:
  // Runs the main loop until the monitor has been asked `more` more times.
  bool waitForCalls(int more) {
    const int target = monitor_->calls() + more;
    return test::runLoopUntil(loop_, [&] { return monitor_->calls() >= target; });
  }

  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  std::shared_ptr<test::FakeInputSourceMonitor> monitor_ = std::make_shared<test::FakeInputSourceMonitor>();
  InputSourceChanges changes_{monitor_, 2ms};
};

TEST_F(InputSourceChangesTest, PollsOnlyWhileSubscribed) {
  loop_.runUntil([] { return false; }, 20ms);
  EXPECT_FALSE(changes_.isPolling());
  EXPECT_EQ(monitor_->calls(), 0);

  Subscription first = changes_.subscribe([](const std::optional<InputSource>&) {});
  EXPECT_TRUE(changes_.isPolling());
  ASSERT_TRUE(waitForCalls(3));
  Subscription second = changes_.subscribe([](const std::optional<InputSource>&) {});
  first.reset();
  EXPECT_TRUE(changes_.isPolling());
  ASSERT_TRUE(waitForCalls(3));

  second.reset();
  EXPECT_FALSE(changes_.isPolling());
  // The worker has been joined: nobody asks any more.
  const int stopped = monitor_->calls();
  loop_.runUntil([] { return false; }, 30ms);
  EXPECT_EQ(monitor_->calls(), stopped);

  Subscription again = changes_.subscribe([](const std::optional<InputSource>&) {});
  EXPECT_TRUE(changes_.isPolling());
  EXPECT_TRUE(waitForCalls(2));
}

TEST_F(InputSourceChangesTest, ReportsEachChangeOnceOnTheMainThread) {
  monitor_->set(InputSource{"keyboard-us", std::nullopt});
  std::vector<std::optional<InputSource>> seen;
  Subscription subscription = changes_.subscribe([&](const std::optional<InputSource>& source) {
    EXPECT_TRUE(queue_.isMainThread());
    seen.push_back(source);
  });
  // The source at the start is the baseline, and an unchanged one is no news.
  ASSERT_TRUE(waitForCalls(10));
  EXPECT_TRUE(seen.empty());

  const InputSource rime{InputSourceMonitor::kRimeIdentifier, InputSourceMonitor::kRimeIdentifier};
  monitor_->set(rime);
  ASSERT_TRUE(loop_.runUntil([&] { return !seen.empty(); }, 10s));
  ASSERT_TRUE(waitForCalls(10));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], rime);

  // "Cannot tell" is a change too.
  monitor_->set(std::nullopt);
  ASSERT_TRUE(loop_.runUntil([&] { return seen.size() == 2; }, 10s));
  EXPECT_EQ(seen[1], std::nullopt);
}

TEST_F(InputSourceChangesTest, ACallbackMayEndItsOwnSubscription) {
  std::optional<Subscription> subscription;
  int calls = 0;
  subscription = changes_.subscribe([&](const std::optional<InputSource>&) {
    ++calls;
    subscription.reset();
  });
  ASSERT_TRUE(waitForCalls(1));
  monitor_->set(InputSource{"pinyin", std::nullopt});
  ASSERT_TRUE(loop_.runUntil([&] { return calls == 1; }, 10s));
  EXPECT_FALSE(changes_.isPolling());
}

// Through the real Fcitx5 monitor: Rime current, then no Fcitx5 at all (the
// plain keyboard), then another input method.
TEST(InputSourceChangesFcitx5Test, FollowsFcitx5) {
  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  test::PrivateSessionBus bus;
  auto fcitx5 = std::make_unique<test::FakeFcitx5>("rime");
  InputSourceChanges changes(makeFcitx5InputSourceMonitor(), 5ms);
  std::vector<std::string> seen;
  Subscription subscription = changes.subscribe([&](const std::optional<InputSource>& source) {
    seen.push_back(source ? source->identifier : "(cannot tell)");
  });
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return fcitx5->currentInputMethodCalls() >= 2; }));
  EXPECT_TRUE(seen.empty());

  // A poll that meets Fcitx5 half-way through leaving may not tell; what
  // counts is where it ends, and that no report repeats the one before.
  fcitx5.reset();
  ASSERT_TRUE(loop.runUntil([&] { return !seen.empty() && seen.back() == "keyboard"; }, 10s));
  fcitx5 = std::make_unique<test::FakeFcitx5>("keyboard-us");
  ASSERT_TRUE(loop.runUntil([&] { return seen.back() == "keyboard-us"; }, 10s));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "rime"), 0);
}

}  // namespace
}  // namespace vexo

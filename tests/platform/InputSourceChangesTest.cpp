// The input-source change signal: polling only while someone listens, and
// changes delivered on the main thread, once per change.
#include "platform/InputSourceChanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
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
  // Stopped: once a question that was out has come back, nobody asks any
  // more.
  loop_.runUntil([] { return false; }, 20ms);
  const int stopped = monitor_->calls();
  loop_.runUntil([] { return false; }, 30ms);
  EXPECT_EQ(monitor_->calls(), stopped);

  Subscription again = changes_.subscribe([](const std::optional<InputSource>&) {});
  EXPECT_TRUE(changes_.isPolling());
  EXPECT_TRUE(waitForCalls(2));
}

TEST_F(InputSourceChangesTest, ReportsEachChangeOnceOnTheMainThread) {
  const InputSource keyboard{"keyboard-us", std::nullopt};
  monitor_->set(keyboard);
  std::vector<std::optional<InputSource>> seen;
  Subscription subscription = changes_.subscribe([&](const std::optional<InputSource>& source) {
    EXPECT_TRUE(queue_.isMainThread());
    seen.push_back(source);
  });
  // Nothing is known before the first answer, which is news itself: a
  // change right after subscribing must not pass for the baseline.
  EXPECT_EQ(changes_.current(), std::nullopt);
  ASSERT_TRUE(waitForCalls(10));
  ASSERT_EQ(seen.size(), 1u) << "an unchanged source is no news";
  EXPECT_EQ(seen[0], keyboard);
  EXPECT_EQ(changes_.current(), keyboard);

  const InputSource rime{InputSourceMonitor::kRimeIdentifier, InputSourceMonitor::kRimeIdentifier};
  monitor_->set(rime);
  ASSERT_TRUE(loop_.runUntil([&] { return seen.size() == 2; }, 10s));
  ASSERT_TRUE(waitForCalls(10));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], rime);
  EXPECT_EQ(changes_.current(), rime);

  // "Cannot tell" is a change too.
  monitor_->set(std::nullopt);
  ASSERT_TRUE(loop_.runUntil([&] { return seen.size() == 3; }, 10s));
  EXPECT_EQ(seen[2], std::nullopt);
  EXPECT_EQ(changes_.current(), std::nullopt);

  // Nobody listening: what was seen last is stale, and polling again starts
  // from nothing known.
  monitor_->set(rime);
  subscription.reset();
  EXPECT_EQ(changes_.current(), std::nullopt);
  seen.clear();
  Subscription again = changes_.subscribe([&](const std::optional<InputSource>& source) { seen.push_back(source); });
  ASSERT_TRUE(loop_.runUntil([&] { return !seen.empty(); }, 10s));
  EXPECT_EQ(seen, std::vector<std::optional<InputSource>>{rime});
}

// A monitor that answers only when the test lets it, as a hung Fcitx5 does
// until its call times out.
class HeldMonitor : public InputSourceMonitor {
 public:
  std::optional<InputSource> current() override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return InputSource{"keyboard-us", std::nullopt};
  }
  void waitUntilAsked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return asked_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
};

// The main thread never waits for the input method: the last unsubscription
// returns while a question is still out (were it to wait, the test would
// hang, since the answer comes only after it returns).
TEST_F(InputSourceChangesTest, UnsubscribingDoesNotWaitForAQuestionInProgress) {
  auto held = std::make_shared<HeldMonitor>();
  {
    InputSourceChanges changes(held, 2ms);
    int reports = 0;
    Subscription subscription = changes.subscribe([&](const std::optional<InputSource>&) { ++reports; });
    held->waitUntilAsked();
    subscription.reset();
    EXPECT_FALSE(changes.isPolling());
    held->release();
    // The answer of a stopped poll is no news.
    loop_.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(reports, 0);
  }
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
  EXPECT_EQ(seen, std::vector<std::string>{InputSourceMonitor::kRimeIdentifier});

  // A poll that meets Fcitx5 half-way through leaving may not tell; what
  // counts is where it ends, and that no report repeats the one before.
  fcitx5.reset();
  ASSERT_TRUE(loop.runUntil([&] { return !seen.empty() && seen.back() == "keyboard"; }, 10s));
  fcitx5 = std::make_unique<test::FakeFcitx5>("keyboard-us");
  ASSERT_TRUE(loop.runUntil([&] { return seen.back() == "keyboard-us"; }, 10s));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "rime"), 0) << "Fcitx5's own name for Rime leaked out";
}

}  // namespace
}  // namespace vexo

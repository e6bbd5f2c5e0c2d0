#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "foundation/MacDictionarySync.h"
#include "platform/UserDefaults.h"
#include "kit/FakeInputMethod.h"
#include "kit/PrivateSessionBus.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

using Request = InputMethodNotifier::Request;

class MacDictionarySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::setStandard(defaults_);
    InputSourceMonitor::setShared(monitor_);
    InputMethodNotifier::setShared(notifier_);
  }
  void TearDown() override {
    InputMethodNotifier::setShared(nullptr);
    InputSourceMonitor::setShared(nullptr);
    UserDefaults::setStandard(nullptr);
  }
  void setBothFlags() {
    defaults_->setBool(kPendingResourceReloadKey, true);
    defaults_->setBool(kPendingDictionaryMergeKey, true);
  }

  std::shared_ptr<UserDefaults> defaults_ = makeMemoryUserDefaults();
  std::shared_ptr<test::FakeInputSourceMonitor> monitor_ =
      std::make_shared<test::FakeInputSourceMonitor>();
  std::shared_ptr<test::RecordingInputMethodNotifier> notifier_ =
      std::make_shared<test::RecordingInputMethodNotifier>();
};

TEST_F(MacDictionarySyncTest, CurrentInputSourceTable) {
  struct Case {
    std::optional<InputSource> source;
    std::optional<bool> expected;
  };
  const std::string rime = "im.rime.inputmethod.Squirrel";
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {InputSource{"", rime}, std::nullopt},  // an empty identifier cannot tell
      {InputSource{rime, std::nullopt}, true},
      {InputSource{rime + ".Hans", std::nullopt}, true},
      {InputSource{rime + "Hans", std::nullopt}, false},
      {InputSource{"pinyin", rime}, true},
      {InputSource{"pinyin", std::string("org.fcitx")}, false},
      {InputSource{"keyboard", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    monitor_->set(c.source);
    EXPECT_EQ(MacDictionarySync::currentInputSourceIsSquirrel(), c.expected)
        << (c.source ? c.source->identifier : "(none)");
  }
}

TEST_F(MacDictionarySyncTest, FlushPostsOneRequestPerCallReloadFirst) {
  monitor_->set(InputSource{"keyboard", std::nullopt});
  setBothFlags();
  MacDictionarySync::flushPendingSquirrelNotifications(true);
  EXPECT_EQ(notifier_->posted(), std::vector<Request>{Request::reload});
  EXPECT_FALSE(defaults_->contains(kPendingResourceReloadKey));
  EXPECT_EQ(defaults_->boolValue(kPendingDictionaryMergeKey), true);

  MacDictionarySync::flushPendingSquirrelNotifications(true);
  EXPECT_EQ(notifier_->posted(), (std::vector<Request>{Request::reload, Request::sync}));
  EXPECT_FALSE(defaults_->contains(kPendingDictionaryMergeKey));

  MacDictionarySync::flushPendingSquirrelNotifications(false);
  EXPECT_EQ(notifier_->posted().size(), 2u);
}

TEST_F(MacDictionarySyncTest, TimerFlushesAndSyncsAtStartAndOnEveryTick) {
  using namespace std::chrono_literals;
  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  monitor_->set(InputSource{"keyboard", std::nullopt});
  setBothFlags();
  int syncs = 0;
  {
    MacDictionarySync timer;
    EXPECT_FALSE(timer.isStarted());
    timer.start(
        [&] {
          EXPECT_TRUE(queue.isMainThread());
          ++syncs;
        },
        20ms);
    timer.start([] { ADD_FAILURE() << "a second start replaced the first"; }, 1ms);
    EXPECT_TRUE(timer.isStarted());
    ASSERT_TRUE(loop.runUntil([&] { return syncs >= 3; }, 10s));
    // Each flush posts one pending request, the redeploy first.
    EXPECT_EQ(notifier_->posted(), (std::vector<Request>{Request::reload, Request::sync}));
  }
  const int atDestruction = syncs;
  loop.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(syncs, atDestruction);
}

// A current input source that answers only when the test lets it: a flush
// held on the bus.
class HeldInputSourceMonitor : public InputSourceMonitor {
 public:
  std::optional<InputSource> current() override {
    entered_.count_down();
    released_.wait();
    left_ = true;
    return InputSource{"keyboard", std::nullopt};
  }
  std::latch entered_{1};
  std::latch released_{1};
  std::atomic<bool> left_ = false;
};

TEST_F(MacDictionarySyncTest, StopWaitsForTheFlushInFlightAndEndsEverything) {
  using namespace std::chrono_literals;
  auto held = std::make_shared<HeldInputSourceMonitor>();
  InputSourceMonitor::setShared(held);
  auto loop = std::make_unique<EventLoop>();
  auto queue = std::make_unique<EventLoopMainQueue>(*loop);
  std::optional<ScopedMainQueue> installed(std::in_place, *queue);
  setBothFlags();
  int syncs = 0;
  MacDictionarySync timer;
  timer.start([&] { ++syncs; }, 1h);
  held->entered_.wait();

  // The application quits while the flush waits on the bus.
  std::jthread bus([&] { held->released_.count_down(); });
  timer.stop();
  EXPECT_TRUE(held->left_) << "stop returned before the flush in flight ended";
  EXPECT_FALSE(timer.isStarted());
  loop->runUntil([] { return false; }, 100ms);
  EXPECT_EQ(syncs, 0) << "the sync that flush asked for ran after the stop";
  timer.start([] { ADD_FAILURE() << "started after the stop"; }, 1ms);
  EXPECT_FALSE(timer.isStarted());

  // The queue goes; nothing of the timer looks for it any more.
  installed.reset();
  queue.reset();
  loop.reset();
  timer.stop();
}

// Every feature asks for a flush as it stops: on a bus that does not
// answer, each queued ask waited out its own call, and quit waited for all.
TEST_F(MacDictionarySyncTest, FlushesAskedWhileOneWaitsToBeginAreThatOne) {
  // Holds the first question only.
  class CountingMonitor : public InputSourceMonitor {
   public:
    std::optional<InputSource> current() override {
      if (++asked_ == 1) {
        entered_.count_down();
        released_.wait();
      }
      return InputSource{"keyboard", std::nullopt};
    }
    std::atomic<int> asked_ = 0;
    std::latch entered_{1};
    std::latch released_{1};
  };
  auto held = std::make_shared<CountingMonitor>();
  InputSourceMonitor::setShared(held);
  setBothFlags();
  MacDictionarySync::flushPendingSquirrelNotificationsLater(true);
  held->entered_.wait();  // the first one is on the bus
  for (int i = 0; i < 10; ++i) {
    MacDictionarySync::flushPendingSquirrelNotificationsLater(true);
    MacDictionarySync::flushPendingSquirrelNotificationsLater(false);
  }
  held->released_.count_down();
  MacDictionarySync::waitForPendingFlushes();
  // The one held, then one of each kind, which still saw the flags.
  EXPECT_EQ(held->asked_, 2);
  EXPECT_EQ(notifier_->posted(), (std::vector<Request>{Request::reload, Request::sync}));

  // Once begun, a flush no longer stands for later asks.
  setBothFlags();
  MacDictionarySync::flushPendingSquirrelNotificationsLater(false);
  MacDictionarySync::waitForPendingFlushes();
  EXPECT_EQ(notifier_->posted(),
            (std::vector<Request>{Request::reload, Request::sync, Request::reload}));
}

TEST_F(MacDictionarySyncTest, FlushWaitsWhileTheInputMethodIsOrMayBeInUse) {
  setBothFlags();
  for (std::optional<InputSource> source :
       {std::optional<InputSource>(InputSource{"im.rime.inputmethod.Squirrel", std::nullopt}),
        std::optional<InputSource>()}) {
    monitor_->set(source);
    MacDictionarySync::flushPendingSquirrelNotifications(true);
    EXPECT_TRUE(notifier_->posted().empty());
    EXPECT_EQ(defaults_->boolValue(kPendingResourceReloadKey), true);
    EXPECT_EQ(defaults_->boolValue(kPendingDictionaryMergeKey), true);
  }
  // A request the user made goes out at once.
  MacDictionarySync::flushPendingSquirrelNotifications(false);
  EXPECT_EQ(notifier_->posted(), std::vector<Request>{Request::reload});
}

TEST_F(MacDictionarySyncTest, FlagsThatAreNotTrueAreNotRequests) {
  monitor_->set(InputSource{"keyboard", std::nullopt});
  defaults_->setString(kPendingResourceReloadKey, "true");
  defaults_->setBool(kPendingDictionaryMergeKey, false);
  MacDictionarySync::flushPendingSquirrelNotifications(true);
  EXPECT_TRUE(notifier_->posted().empty());
}

// The whole road through the real layers: a flush reaches Fcitx5's Rime
// addon, and Rime being current holds automatic work back.
TEST(MacDictionarySyncFcitx5Test, FlushReachesFcitx5) {
  auto defaults = makeMemoryUserDefaults();
  UserDefaults::setStandard(defaults);
  InputSourceMonitor::setShared(nullptr);
  InputMethodNotifier::setShared(nullptr);
  test::PrivateSessionBus bus;
  defaults->setBool(kPendingResourceReloadKey, true);
  {
    test::FakeFcitx5 fcitx5("rime");
    MacDictionarySync::flushPendingSquirrelNotifications(true);
    EXPECT_EQ(defaults->boolValue(kPendingResourceReloadKey), true);
  }
  test::FakeFcitx5 fcitx5("keyboard-us");
  MacDictionarySync::flushPendingSquirrelNotifications(true);
  ASSERT_TRUE(fcitx5.waitForSetConfigCalls(1));
  EXPECT_EQ(fcitx5.setConfigCalls(), std::vector<std::string>{"fcitx://config/addon/rime/deploy"});
  EXPECT_FALSE(defaults->contains(kPendingResourceReloadKey));
  UserDefaults::setStandard(nullptr);
}

}  // namespace
}  // namespace vexo

// The login session's Active state as logind tells it, with a fake logind
// on a private bus standing in for the system bus.
#include "platform/LoginSessionWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/FakeLogind.h"
#include "kit/PrivateSessionBus.h"
#include "kit/TempDir.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

class LoginSessionWatchTest : public ::testing::Test {
 protected:
  bool seen(std::size_t count) {
    return test::runLoopUntil(loop_, [&] { return reports_.size() >= count; });
  }

  test::PrivateSessionBus bus_;
  test::ScopedEnv systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()};
  EventLoop loop_;
  std::optional<EventLoopMainQueue> queue_{std::in_place, loop_};
  std::optional<ScopedMainQueue> installed_{std::in_place, *queue_};
  std::vector<bool> reports_;
};

TEST_F(LoginSessionWatchTest, TellsTheStateNowAndEveryChange) {
  test::FakeLogind logind(true);
  Subscription watch = watchLoginSession([this](bool active) { reports_.push_back(active); });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(seen(1));
  logind.setActive(false);
  ASSERT_TRUE(seen(2));
  logind.setActive(true);
  ASSERT_TRUE(seen(3));
  EXPECT_EQ(reports_, (std::vector<bool>{true, false, true}));

  watch.reset();
  logind.setActive(false);
  loop_.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(reports_.size(), 3u);
}

TEST_F(LoginSessionWatchTest, WithoutLogindNothingIsTold) {
  Subscription watch = watchLoginSession([this](bool active) { reports_.push_back(active); });
  loop_.runUntil([] { return false; }, 200ms);
  watch.reset();
  EXPECT_TRUE(reports_.empty());
}

// Logout: logind keeps changing the session while its owner ends the watch,
// and then the main queue goes. Ending it stops it at once (no report after,
// nothing posted later to a queue that is gone), and a watch that outlives
// the main queue drops what it has to tell instead of ending the program.
TEST_F(LoginSessionWatchTest, StopsWhileLogindChangesAndNeverOutlivesTheQueue) {
  test::FakeLogind logind(true);
  for (const bool queueGoesFirst : {false, true}) {
    SCOPED_TRACE(queueGoesFirst ? "the main queue goes first" : "the watch is stopped first");
    reports_.clear();
    installed_.reset();
    queue_.reset();
    queue_.emplace(loop_);
    installed_.emplace(*queue_);
    Subscription watch = watchLoginSession([this](bool active) { reports_.push_back(active); });
    ASSERT_TRUE(seen(1));
    // Changes keep coming, faster than anyone reads them.
    std::atomic<bool> storm{true};
    std::thread changes([&] {
      for (bool active = false; storm; active = !active) {
        logind.setActive(active);
        std::this_thread::sleep_for(1ms);
      }
    });
    ASSERT_TRUE(seen(3));
    if (queueGoesFirst) {
      // Uninstalled (the queue object itself stays, since a post already
      // under way may still reach it: making that safe is the main
      // queue's own affair).
      installed_.reset();
      // Reports land nowhere meanwhile: the program must go on.
      const int announced = logind.announced();
      while (logind.announced() < announced + 20) std::this_thread::sleep_for(1ms);
      watch.reset();
      queue_.reset();
    } else {
      watch.reset();
      const std::size_t told = reports_.size();
      installed_.reset();
      queue_.reset();
      loop_.runUntil([] { return false; }, 100ms);
      EXPECT_EQ(reports_.size(), told) << "a report came after the watch ended";
    }
    storm = false;
    changes.join();
  }
}

}  // namespace
}  // namespace vexo

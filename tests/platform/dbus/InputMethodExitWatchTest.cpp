// The input method's exit as the session bus tells it, with a fake Fcitx5
// taking and giving up its name on a private bus.
#include "platform/InputMethodExitWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "kit/EventLoopWait.h"
#include "kit/PrivateSessionBus.h"
#include "kit/TempDir.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

class InputMethodExitWatchTest : public ::testing::Test {
 protected:
  void drain() { loop_.runUntil([] { return false; }, std::chrono::milliseconds(100)); }

  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  int exits_ = 0;
};

TEST_F(InputMethodExitWatchTest, OnlyTheNameLosingItsOwnerIsAnExit) {
  test::PrivateSessionBus bus;
  Subscription watch = watchInputMethodExit([this] { ++exits_; });
  ASSERT_TRUE(watch);
  {
    std::optional<test::FakeFcitx5> fcitx5;
    fcitx5.emplace("rime");
    drain();
    EXPECT_EQ(exits_, 0) << "an input method that starts has not quit";
  }
  ASSERT_TRUE(test::runLoopUntil(loop_, [this] { return exits_ == 1; }));

  // Ended: a later exit is not told.
  watch.reset();
  { test::FakeFcitx5 again("rime"); }
  drain();
  EXPECT_EQ(exits_, 1);
}

TEST_F(InputMethodExitWatchTest, WithoutASessionBusNothingIsWatched) {
  test::TempDir dir;
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  EXPECT_FALSE(watchInputMethodExit([this] { ++exits_; }));
}

}  // namespace
}  // namespace vexo

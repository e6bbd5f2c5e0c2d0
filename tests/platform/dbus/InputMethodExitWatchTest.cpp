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
  // The watch sets itself up on its own thread, without making anyone
  // wait: an input method that comes and goes before that goes unseen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (exits_ == 0 && std::chrono::steady_clock::now() < deadline) {
    { test::FakeFcitx5 fcitx5("rime"); }
    test::runLoopUntil(loop_, [this] { return exits_ > 0; }, std::chrono::milliseconds(200));
  }
  ASSERT_GT(exits_, 0) << "the watch never saw an input method quit";
  drain();
  const int seen = exits_;
  {
    std::optional<test::FakeFcitx5> fcitx5;
    fcitx5.emplace("rime");
    drain();
    EXPECT_EQ(exits_, seen) << "an input method that starts has not quit";
  }
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return exits_ == seen + 1; }));

  // Ended: a later exit is not told.
  watch.reset();
  { test::FakeFcitx5 again("rime"); }
  drain();
  EXPECT_EQ(exits_, seen + 1);
}

TEST_F(InputMethodExitWatchTest, WithoutASessionBusNothingIsTold) {
  test::TempDir dir;
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  Subscription watch = watchInputMethodExit([this] { ++exits_; });
  drain();
  watch.reset();
  EXPECT_EQ(exits_, 0);
}

}  // namespace
}  // namespace vexo

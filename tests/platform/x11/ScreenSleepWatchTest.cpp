// The screens going dark on a private Xvfb: another client of the test
// forces the screen saver on and off.
#include "platform/ScreenSleepWatch.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <string>

#include "kit/EventLoopWait.h"
#include "kit/TempDir.h"
#include "kit/XClientConnection.h"
#include "kit/XvfbServer.h"
#include "platform/DisplaySource.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

class ScreenSleepWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<test::XvfbServer>();
  }
  void drain() { loop_.runUntil([] { return false; }, 100ms); }

  std::unique_ptr<test::XvfbServer> server_;
  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  int dark_ = 0;
};

TEST_F(ScreenSleepWatchTest, EachTimeTheScreenSaverComesOnIsTold) {
  test::XClientConnection other = test::connectToTestDisplay();
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(other.connection, xcb_disconnect);
  auto saver = [&](std::uint8_t mode) {
    xcb_request_check(other.connection, xcb_force_screen_saver_checked(other.connection, mode));
  };

  Subscription watch = watchScreensAsleep([this] { ++dark_; }, 10ms);
  drain();
  EXPECT_EQ(dark_, 0) << "lit screens are no news";
  saver(XCB_SCREEN_SAVER_ACTIVE);
  ASSERT_TRUE(test::runLoopUntil(loop_, [this] { return dark_ == 1; }));
  drain();
  EXPECT_EQ(dark_, 1) << "staying dark is told once";
  saver(XCB_SCREEN_SAVER_RESET);
  drain();
  saver(XCB_SCREEN_SAVER_ACTIVE);
  ASSERT_TRUE(test::runLoopUntil(loop_, [this] { return dark_ == 2; }));

  // Ended: nothing more is told.
  watch.reset();
  saver(XCB_SCREEN_SAVER_RESET);
  saver(XCB_SCREEN_SAVER_ACTIVE);
  drain();
  EXPECT_EQ(dark_, 2);
}

TEST_F(ScreenSleepWatchTest, ItsConnectionClosesWithTheSubscription) {
  const int before = test::connectedClients();
  Subscription watch = watchScreensAsleep([this] { ++dark_; }, 10ms);
  EXPECT_EQ(test::connectedClients(), before + 1);
  watch.reset();
  // The server notices a closed connection in its own time.
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return test::connectedClients() == before; }));
}

TEST_F(ScreenSleepWatchTest, AWaylandSessionIsRefused) {
  test::ScopedEnv display("DISPLAY", std::nullopt);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  try {
    Subscription watch = watchScreensAsleep([this] { ++dark_; });
    FAIL() << "a watch without an X11 display";
  } catch (const DisplayError& error) {
    EXPECT_EQ(error.kind(), DisplayError::Kind::waylandSession);
  }
}

}  // namespace
}  // namespace vexo

// The screens going dark on a private Xvfb: another client of the test
// forces the screen saver on and off.
#include "platform/ScreenSleepWatch.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  // It connects on its own thread, and screens already dark by then are
  // its baseline: lit and darkened again until it tells.
  for (int attempt = 0; attempt < 10 && dark_ == 0; ++attempt) {
    saver(XCB_SCREEN_SAVER_RESET);
    drain();
    saver(XCB_SCREEN_SAVER_ACTIVE);
    test::runLoopUntil(loop_, [this] { return dark_ > 0; }, 2s);
  }
  ASSERT_EQ(dark_, 1);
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

// A screen capture holds the server grabbed for a moment each second: the
// main thread that opens the watch must not wait for it. The watch
// connects once the grab ends, and works from then on.
TEST_F(ScreenSleepWatchTest, OpeningWaitsForNoRoundTripOfTheServer) {
  test::XClientConnection other = test::connectToTestDisplay();
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(other.connection, xcb_disconnect);
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false, released = false;
  const auto release = [&] {
    std::lock_guard lock(mutex);
    if (released) return;
    xcb_ungrab_server(other.connection);
    std::free(xcb_get_input_focus_reply(other.connection, xcb_get_input_focus(other.connection), nullptr));
    released = true;
  };
  xcb_grab_server(other.connection);
  std::free(xcb_get_input_focus_reply(other.connection, xcb_get_input_focus(other.connection), nullptr));
  // Bounds a watch that waits for the server: the test then fails rather
  // than hangs.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return opened; })) {
      lock.unlock();
      release();
    }
  });
  Subscription watch = watchScreensAsleep([this] { ++dark_; }, 10ms);
  bool stillGrabbed = false;
  {
    std::lock_guard lock(mutex);
    stillGrabbed = !released;
    opened = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_TRUE(stillGrabbed) << "opening the watch waited for the grab to end";
  release();

  // Screens already dark when it has connected are its baseline, not news:
  // lit and darkened again until it tells.
  auto saver = [&](std::uint8_t mode) {
    xcb_request_check(other.connection, xcb_force_screen_saver_checked(other.connection, mode));
  };
  for (int attempt = 0; attempt < 10 && dark_ == 0; ++attempt) {
    saver(XCB_SCREEN_SAVER_RESET);
    drain();
    saver(XCB_SCREEN_SAVER_ACTIVE);
    test::runLoopUntil(loop_, [this] { return dark_ > 0; }, 2s);
  }
  EXPECT_GT(dark_, 0) << "the watch never told";
}

TEST_F(ScreenSleepWatchTest, ItsConnectionClosesWithTheSubscription) {
  const int before = test::connectedClients();
  Subscription watch = watchScreensAsleep([this] { ++dark_; }, 10ms);
  // It connects on its own thread.
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return test::connectedClients() == before + 1; }));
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

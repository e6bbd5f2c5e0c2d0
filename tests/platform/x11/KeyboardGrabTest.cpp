// The keyboard-grab probe against a private Xvfb, where another client of
// the test takes and releases the keyboard.
#include "platform/KeyboardGrab.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "kit/TempDir.h"
#include "kit/XClientConnection.h"
#include "kit/XvfbServer.h"

namespace vexo {
namespace {

TEST(KeyboardGrabTest, TellsAnotherClientsGrabWithoutTakingTheKeyboard) {
  if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::XvfbServer server;
  KeyboardGrab probe;
  EXPECT_EQ(probe.grabbedByAnotherClient(), false);

  test::XClientConnection other = test::connectToTestDisplay();
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(other.connection, xcb_disconnect);
  auto grab = [&] {
    std::unique_ptr<xcb_grab_keyboard_reply_t, void (*)(void*)> reply(
        xcb_grab_keyboard_reply(other.connection,
                                xcb_grab_keyboard(other.connection, 0, other.screen->root, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr),
        std::free);
    return reply ? reply->status : -1;
  };
  // The probe never holds the keyboard: another client can take it.
  ASSERT_EQ(grab(), XCB_GRAB_STATUS_SUCCESS);
  EXPECT_EQ(probe.grabbedByAnotherClient(), true);
  EXPECT_EQ(probe.grabbedByAnotherClient(), true);

  xcb_ungrab_keyboard(other.connection, XCB_CURRENT_TIME);
  xcb_get_input_focus_reply_t* sync =
      xcb_get_input_focus_reply(other.connection, xcb_get_input_focus(other.connection), nullptr);
  std::free(sync);
  EXPECT_EQ(probe.grabbedByAnotherClient(), false);
  EXPECT_EQ(grab(), XCB_GRAB_STATUS_SUCCESS);
}

// The probe is held only while a capture session runs: its connection must
// open with the first question and close with the probe.
TEST(KeyboardGrabTest, ItsConnectionOpensWithTheFirstQuestionAndClosesWithIt) {
  if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::XvfbServer server;
  const int before = test::connectedClients();
  auto probe = std::make_unique<KeyboardGrab>();
  EXPECT_EQ(test::connectedClients(), before);
  EXPECT_EQ(probe->grabbedByAnotherClient(), false);
  EXPECT_EQ(probe->grabbedByAnotherClient(), false);
  EXPECT_EQ(test::connectedClients(), before + 1);
  probe.reset();
  // The server notices a closed connection in its own time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::connectedClients() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(test::connectedClients(), before);
}

TEST(KeyboardGrabTest, WithoutADisplayItCannotTell) {
  test::ScopedEnv display("DISPLAY", std::nullopt);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  KeyboardGrab probe;
  EXPECT_EQ(probe.grabbedByAnotherClient(), std::nullopt);
  EXPECT_EQ(probe.grabbedByAnotherClient(), std::nullopt);
}

}  // namespace
}  // namespace vexo

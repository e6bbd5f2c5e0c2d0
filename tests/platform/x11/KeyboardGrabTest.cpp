// The keyboard-grab probe against a private Xvfb, where another client of
// the test takes and releases the keyboard.
#include "platform/KeyboardGrab.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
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
  EXPECT_EQ(keyboardGrabbedByAnotherClient(), false);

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
  EXPECT_EQ(keyboardGrabbedByAnotherClient(), true);
  EXPECT_EQ(keyboardGrabbedByAnotherClient(), true);

  xcb_ungrab_keyboard(other.connection, XCB_CURRENT_TIME);
  xcb_get_input_focus_reply_t* sync =
      xcb_get_input_focus_reply(other.connection, xcb_get_input_focus(other.connection), nullptr);
  std::free(sync);
  EXPECT_EQ(keyboardGrabbedByAnotherClient(), false);
  EXPECT_EQ(grab(), XCB_GRAB_STATUS_SUCCESS);
}

TEST(KeyboardGrabTest, WithoutADisplayItCannotTell) {
  test::ScopedEnv display("DISPLAY", std::nullopt);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  // A connection kept from an earlier test belongs to a server that is gone.
  EXPECT_EQ(keyboardGrabbedByAnotherClient(), std::nullopt);
  EXPECT_EQ(keyboardGrabbedByAnotherClient(), std::nullopt);
}

}  // namespace
}  // namespace vexo

#include "platform/KeyboardGrab.h"

#include "platform/DisplaySource.h"
#include "platform/x11/X11Connection.h"

namespace vexo {

struct KeyboardGrab::Probe {
  x11::Server server;
  xcb_window_t window = 0;  // never mapped

  // Null when there is no display to ask.
  static std::unique_ptr<Probe> open() {
    try {
      auto probe = std::make_unique<Probe>(Probe{x11::connect()});
      xcb_connection_t* connection = probe->server.get();
      probe->window = xcb_generate_id(connection);
      xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe->window, probe->server.root(), 0, 0, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
      return probe;
    } catch (const DisplayError&) {
      return nullptr;
    }
  }
};

KeyboardGrab::KeyboardGrab() = default;

KeyboardGrab::~KeyboardGrab() = default;

std::optional<bool> KeyboardGrab::grabbedByAnotherClient() {
  if (probe_ && xcb_connection_has_error(probe_->server.get())) probe_.reset();
  if (!probe_) probe_ = Probe::open();
  if (!probe_) return std::nullopt;
  xcb_connection_t* connection = probe_->server.get();
  x11::Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
      connection,
      xcb_grab_keyboard(connection, 0, probe_->window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr));
  if (!reply) return std::nullopt;
  if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
    // Not expected for an unmapped window; never keep the keyboard.
    xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
    xcb_flush(connection);
  }
  return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

}  // namespace vexo

#include "platform/x11/X11Connection.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/DisplaySource.h"

namespace vexo::x11 {
namespace {

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// Xwayland (from 23.1) names itself by an extension of its own.
bool isXwayland(xcb_connection_t* connection) {
  constexpr const char kName[] = "XWAYLAND";
  Reply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(
      connection, xcb_query_extension(connection, sizeof kName - 1, kName), nullptr));
  return reply && reply->present;
}

}  // namespace

bool inWaylandSession() { return isSet("WAYLAND_DISPLAY"); }

Server connect() {
  const bool wayland = inWaylandSession();
  const auto kind = wayland ? DisplayError::Kind::waylandSession : DisplayError::Kind::noDisplay;
  if (!isSet("DISPLAY")) throw DisplayError(kind, "DISPLAY is not set");
  int screenNumber = 0;
  Connection connection(xcb_connect(nullptr, &screenNumber));
  if (xcb_connection_has_error(connection.get())) {
    throw DisplayError(kind, std::string("cannot connect to X11 display ") + std::getenv("DISPLAY"));
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) throw DisplayError(kind, "the X11 display has no such screen");
  if (wayland && isXwayland(connection.get())) {
    throw DisplayError(DisplayError::Kind::waylandSession, "the X11 display is Xwayland");
  }
  return Server{std::move(connection), screens.data};
}

void checkConnection(xcb_connection_t* connection) {
  if (xcb_connection_has_error(connection)) {
    throw DisplayError(DisplayError::Kind::connectionLost, "the X11 connection failed");
  }
}

bool hasMonitors(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return false;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
  return version && (version->major_version > 1 || version->minor_version >= 5);
}

}  // namespace vexo::x11

#include "platform/x11/X11Connection.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DisplaySource.h"
#include "support/Text.h"

namespace vexo::x11 {
namespace {

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

constexpr std::string_view kXwayland = "XWAYLAND";

// Before Xwayland named itself by an extension, its RandR monitors were
// "XWAYLAND0", "XWAYLAND1", ...
bool anyXwaylandMonitor(xcb_connection_t* connection, xcb_window_t root) {
  if (!hasMonitors(connection)) return false;
  Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
      connection, xcb_randr_get_monitors(connection, root, /*get_active=*/1), nullptr));
  if (!monitors) return false;
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    cookies.push_back(xcb_get_atom_name(connection, it.data->name));
  }
  bool found = false;
  for (xcb_get_atom_name_cookie_t cookie : cookies) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection, cookie, nullptr));
    if (!reply) continue;
    const std::string_view name(xcb_get_atom_name_name(reply.get()),
                                static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    if (name.starts_with(kXwayland)) found = true;
  }
  return found;
}

// Xwayland (from 23.1) names itself by an extension of its own.
bool isXwayland(xcb_connection_t* connection, xcb_window_t root) {
  Reply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(
      connection, xcb_query_extension(connection, kXwayland.size(), kXwayland.data()), nullptr));
  return (reply && reply->present) || anyXwaylandMonitor(connection, root);
}

}  // namespace

bool inWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return isSet("WAYLAND_DISPLAY") || (type != nullptr && std::string_view(type) == "wayland");
}

xcb_connection_t* connectExclusively(const char* display, int* screenNumber) {
  static std::mutex connecting;
  std::lock_guard lock(connecting);
  return xcb_connect(display, screenNumber);
}

Server connect() {
  const bool wayland = inWaylandSession();
  const auto kind = wayland ? DisplayError::Kind::waylandSession : DisplayError::Kind::noDisplay;
  if (!isSet("DISPLAY")) throw DisplayError(kind, "DISPLAY is not set");
  int screenNumber = 0;
  Connection connection(connectExclusively(nullptr, &screenNumber));
  if (xcb_connection_has_error(connection.get())) {
    throw DisplayError(kind, std::string("cannot connect to X11 display ") + std::getenv("DISPLAY"));
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) throw DisplayError(kind, "the X11 display has no such screen");
  if (wayland && isXwayland(connection.get(), screens.data->root)) {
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

std::optional<std::uint32_t> cardinal(const xcb_get_property_reply_t* property) {
  if (property == nullptr || property->format != 32 || xcb_get_property_value_length(property) < 4) {
    return std::nullopt;
  }
  std::uint32_t value;
  std::memcpy(&value, xcb_get_property_value(property), sizeof value);
  return value;
}

std::optional<std::string> className(const xcb_get_property_reply_t* wmClass) {
  if (wmClass == nullptr || wmClass->format != 8) return std::nullopt;
  const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(wmClass)),
                               static_cast<std::size_t>(xcb_get_property_value_length(wmClass)));
  const std::size_t split = bytes.find('\0');
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view name = bytes.substr(split + 1);
  name = name.substr(0, name.find('\0'));
  if (name.empty()) return std::nullopt;
  if (text::isValidUtf8(name)) return std::string(name);
  std::string utf8;
  for (unsigned char c : name) text::appendUtf8(utf8, c);
  return utf8;
}

}  // namespace vexo::x11

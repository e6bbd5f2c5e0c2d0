// Shared pieces of the X11 implementations: owning connections and
// replies, and connecting with the session checks.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vexo::x11 {

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Replies and errors come from malloc.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// A connection and its default screen (owned by the connection's setup).
struct Server {
  Connection connection;
  xcb_screen_t* screen = nullptr;

  xcb_connection_t* get() const { return connection.get(); }
  xcb_window_t root() const { return screen->root; }
};

// xcb_connect, one call at a time in the process: libXau, which it asks
// for the authority file, keeps that file's name in one static buffer
// (XauFileName) that it frees and rewrites on every call. Every X11
// connection of the process, the tests' own included, is opened here.
xcb_connection_t* connectExclusively(const char* display, int* screenNumber);

// Connects to the display DISPLAY names. Throws DisplayError:
// waylandSession in a Wayland session (inWaylandSession) when DISPLAY is
// missing, cannot be reached or is served by Xwayland (which holds only the
// windows of X11 programs); noDisplay when no display is named or reachable
// otherwise. Every X11 part refuses a Wayland session through here, alike.
Server connect();

// True when the session is a Wayland one: WAYLAND_DISPLAY is set, or
// XDG_SESSION_TYPE says "wayland".
bool inWaylandSession();

// Throws DisplayError connectionLost when the connection has failed.
void checkConnection(xcb_connection_t* connection);

// Whether the server offers RandR 1.5 (monitors). Asks the server.
bool hasMonitors(xcb_connection_t* connection);

// The first 32-bit value of a property (a CARDINAL or WINDOW), nullopt when
// it is missing or of another format.
std::optional<std::uint32_t> cardinal(const xcb_get_property_reply_t* property);

// How much of WM_CLASS to ask for, in 32-bit words: class names are short,
// a longer property is cut there.
inline constexpr std::uint32_t kClassWords = 256;

// The class part of a WM_CLASS property ("instance\0class\0") as UTF-8
// (the ICCCM says Latin-1, toolkits write UTF-8); nullopt for a missing or
// malformed property or an empty class.
std::optional<std::string> className(const xcb_get_property_reply_t* wmClass);

}  // namespace vexo::x11

// Which application is frontmost and which of its windows has the focus,
// as the window system tells it, with the events that change either.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/Subscription.h"

namespace vexo {

class EventLoop;

// An application as the window system names it.
struct RunningApplication {
  // Its process; 0 when the window system cannot tell (a remote client).
  std::int32_t pid = 0;
  // Its identifier (X11: the class part of WM_CLASS, as UTF-8); none when
  // the window names no class.
  std::optional<std::string> bundleIdentifier;

  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// Threads: the main loop's thread only; every callback runs there. A
// callback may reset any subscription (its own too) and call the source,
// but must not destroy the source. Subscriptions may outlive the source.
class FocusSource {
 public:
  // A window, unique while it exists (X11: its window id).
  using WindowId = std::uint32_t;

  virtual ~FocusSource() = default;

  // Whether windows may be read at all. X11 lets every client read them.
  virtual bool isTrusted() = 0;

  // The application of the focused window; none while no window has the
  // focus or it cannot be read.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;

  // The focused window when it belongs to process `pid`, else none.
  virtual std::optional<WindowId> focusedWindow(std::int32_t pid) = 0;

  // `callback` runs each time another application becomes frontmost (not
  // for a change of window inside the frontmost one).
  virtual Subscription observeActivations(
      std::function<void(const RunningApplication& application)> callback) = 0;

  // `callback` runs once for each process, among those that have been
  // frontmost, that exits.
  virtual Subscription observeTerminations(std::function<void(std::int32_t pid)> callback) = 0;

  // `callback` runs each time the focus moves to another window of
  // process `pid` while that process stays frontmost. An empty
  // Subscription when such an observer cannot be made.
  virtual Subscription observeWindows(std::int32_t pid, std::function<void()> callback) = 0;
};

// Why no focus source could be opened.
class FocusSourceUnavailable : public std::runtime_error {
 public:
  enum class Reason {
    wayland,        // a Wayland session (WAYLAND_DISPLAY, or XDG_SESSION_TYPE
                    // "wayland") whose DISPLAY is missing, unusable or
                    // Xwayland's, which holds only X11 programs' windows
    noDisplay,      // no display is named at all
    cannotConnect,  // the named X11 display does not answer
  };

  FocusSourceUnavailable(Reason reason, std::string display)
      : std::runtime_error("no X11 display for window focus"), reason_(reason), display_(std::move(display)) {}
  Reason reason() const noexcept { return reason_; }
  // The value of DISPLAY (may be empty).
  const std::string& display() const noexcept { return display_; }

 private:
  Reason reason_;
  std::string display_;
};

// The focus of the X11 display named by DISPLAY, read through EWMH: the
// root window's _NET_ACTIVE_WINDOW, the window's WM_CLASS and its process
// (_NET_WM_PID unless WM_CLIENT_MACHINE names another host, else the
// server's record of the owning client). Events are read from the
// connection on `loop` (not owned; it must outlive the source); exits are
// followed through pidfds on the same loop. Changes that arrive together
// are read as one: the source tells the focus as it finds it, not every
// step in between. When the X server goes away the source falls silent:
// nothing is frontmost and no callback runs again (exits already watched
// are still told).
// A Wayland session is refused as the screen reader refuses it (the same
// check), so the auto switch never follows Xwayland's windows alone.
// Throws FocusSourceUnavailable, or std::system_error when the loop cannot
// watch the connection. Main loop thread only.
std::unique_ptr<FocusSource> openX11FocusSource(EventLoop& loop);

// Finishes opening a focus source on the main loop's thread: it takes up
// `loop` (not owned; it must outlive the source) without a round trip to
// the server. Called at most once.
using FocusSourceAttach = std::function<std::unique_ptr<FocusSource>(EventLoop& loop)>;

// openX11FocusSource in two halves, so that its round trips (connecting,
// the atoms, the first reading of the focus) may run on another thread:
// this half makes them on the calling thread, any thread, and throws as
// openX11FocusSource; the half it returns finishes on the main loop's
// thread. Dropping that half unused closes the connection.
FocusSourceAttach connectX11FocusSource();

}  // namespace vexo

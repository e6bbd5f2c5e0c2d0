// RandR changes a test makes on its X server: monitors defined by hand
// (what "xrandr --setmonitor" does) and a switched-off screen.
#pragma once

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace vexo::test {

// One connection of its own to DISPLAY. Not thread-safe. Throws
// std::runtime_error when the server refuses or lacks RandR 1.5.
class XRandrMonitors {
 public:
  XRandrMonitors();
  ~XRandrMonitors();
  XRandrMonitors(const XRandrMonitors&) = delete;
  XRandrMonitors& operator=(const XRandrMonitors&) = delete;

  // Defines, or redefines, the monitor `name` over the rectangle and returns
  // its name atom (the display id). With `takeOutput` the screen's first
  // output becomes part of it, which hides RandR's automatic monitor for
  // that output. The server announces it with a ConfigureNotify of the
  // root window only, no RandR event.
  std::uint32_t set(const std::string& name, int x, int y, int width, int height, bool takeOutput = false);

  // Switches every CRTC off and resizes the screen: RandR then names no
  // monitor, and the server sends its change events.
  void switchOffAndResize(int width, int height);

 private:
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace vexo::test

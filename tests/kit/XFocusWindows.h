// Windows for focus tests on the X display named by DISPLAY, made as an
// application makes them and focused as a window manager focuses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct xcb_connection_t;

namespace vexo::test {

// One connection of its own; every call returns once the server has
// carried it out.
class XFocusWindows {
 public:
  struct Window {
    // The raw WM_CLASS value ("instance\0Class\0", see wmClass()); none
    // leaves WM_CLASS unset.
    std::optional<std::string> wmClass;
    // _NET_WM_PID; none leaves it unset.
    std::optional<std::uint32_t> pid;
    // WM_CLIENT_MACHINE; none leaves it unset.
    std::optional<std::string> clientMachine;
  };

  static std::string wmClass(std::string_view instance, std::string_view className);

  // Throws std::runtime_error when the display does not answer.
  XFocusWindows();
  ~XFocusWindows();
  XFocusWindows(const XFocusWindows&) = delete;
  XFocusWindows& operator=(const XFocusWindows&) = delete;

  // Creates and maps a top-level window with those properties.
  std::uint32_t open(const Window& window);
  // Points the root window's _NET_ACTIVE_WINDOW at `window` (0: none).
  // The property is replaced even when it already names that window.
  void activate(std::uint32_t window);
  void destroy(std::uint32_t window);

 private:
  std::uint32_t atom(std::string_view name);
  void setProperty(std::uint32_t window, std::uint32_t property, std::uint32_t type, std::uint8_t format,
                   std::uint32_t units, const void* data);
  // Waits for the server to have handled everything sent.
  void sync();

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t rootVisual_ = 0;
};

}  // namespace vexo::test

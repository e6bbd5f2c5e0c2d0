// A test's own X client that shows grey images in windows. The server keeps
// each image (a window background), so nothing has to answer expose
// events. Windows are override-redirect: they land where asked even under
// a window manager.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/GreyImage.h"

struct xcb_connection_t;

namespace vexo::test {

// One connection of its own to DISPLAY's screen (24 or 32 bits deep, 32
// bits per pixel, as Xvfb's "x24" screens are). Not thread-safe. Throws
// std::runtime_error when the server cannot be reached or refuses.
class XImageWindows {
 public:
  XImageWindows();
  // Closes the connection, which destroys its windows.
  ~XImageWindows();
  XImageWindows(const XImageWindows&) = delete;
  XImageWindows& operator=(const XImageWindows&) = delete;

  // Maps a window at (x, y) that shows `image`, with _NET_WM_PID set to
  // `pid` when given; returns once the server shows it.
  std::uint32_t show(const GreyImage& image, int x, int y, std::optional<pid_t> pid = std::nullopt);
  // Shows `image` as the root window's background from its top left corner,
  // until this connection closes: a picture that belongs to no client's
  // window, so a capture that paints out this process's windows still
  // reads it. Returns once the server shows it.
  void showOnRoot(const GreyImage& image);
  // Moves a window; returns once the server did.
  void move(std::uint32_t window, int x, int y);
  // Destroys a window; returns once the server did.
  void close(std::uint32_t window);

 private:
  // A server pixmap of `image`, owned by the caller.
  std::uint32_t pixmapOf(const GreyImage& image);
  void sync();

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint8_t depth_ = 0;
  std::uint32_t visual_ = 0;
};

}  // namespace vexo::test

// A test's own X client that shows grey images in windows. The server keeps
// each image (a window background), so nothing has to answer expose
// events. Windows are override-redirect: they land where asked even under
// a window manager.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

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

  // What a window says of itself.
  struct Identity {
    std::optional<pid_t> pid;            // _NET_WM_PID
    std::optional<std::string> wmClass;  // the class part of WM_CLASS (the instance part is the same)
  };

  // Maps a window at (x, y) that shows `image`, with _NET_WM_PID set to
  // `pid` when given; returns once the server shows it.
  std::uint32_t show(const GreyImage& image, int x, int y, std::optional<pid_t> pid = std::nullopt);
  std::uint32_t show(const GreyImage& image, int x, int y, const Identity& identity);
  // Makes such a window without mapping it; returns once the server has it.
  std::uint32_t create(const GreyImage& image, int x, int y, const Identity& identity = {});
  // Maps a window made by create(); returns once the server did.
  void map(std::uint32_t window);
  // Shows `image` as the root window's background from its top left corner,
  // until this connection closes: a picture that belongs to no client's
  // window, so a capture that paints out this process's windows still
  // reads it. Returns once the server shows it.
  void showOnRoot(const GreyImage& image);
  // Moves a window; returns once the server did.
  void move(std::uint32_t window, int x, int y);
  // Destroys a window; returns once the server did.
  void close(std::uint32_t window);

  // Send the request and return at once: the server carries it out when it
  // gets to it (not while another client holds it grabbed).
  void requestMap(std::uint32_t window);
  void requestMove(std::uint32_t window, int x, int y);
  // Returns once the server has carried out every request sent before.
  void sync();

 private:
  // A server pixmap of `image`, owned by the caller.
  std::uint32_t pixmapOf(const GreyImage& image);

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint8_t depth_ = 0;
  std::uint32_t visual_ = 0;
};

}  // namespace vexo::test

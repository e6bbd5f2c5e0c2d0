// Frames other clients' windows on the display DISPLAY names, as a
// reparenting window manager does: the program's window becomes the child
// of a top-level frame that the manager's own client made.
#pragma once

#include <cstdint>

struct xcb_connection_t;

namespace vexo::test {

// One connection of its own; the frames go when it closes (their children
// go back to the root). Not thread-safe. Throws std::runtime_error when the
// server cannot be reached.
class XWindowFrames {
 public:
  XWindowFrames();
  ~XWindowFrames();
  XWindowFrames(const XWindowFrames&) = delete;
  XWindowFrames& operator=(const XWindowFrames&) = delete;

  // Maps a black frame at (x, y), `border` pixels wider than `client` on
  // each side (twice that above, for a title), and moves `client` (a window
  // of `width` x `height` made by another client) inside it. Returns the
  // frame once the server has done it all; the client's owner maps it.
  std::uint32_t frame(std::uint32_t client, int x, int y, int width, int height, int border = 4);

 private:
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t black_ = 0;
};

}  // namespace vexo::test

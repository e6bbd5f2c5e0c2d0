#include "kit/XWindowFrames.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

#include "kit/XClientConnection.h"

namespace vexo::test {

XWindowFrames::XWindowFrames() {
  const XClientConnection client = connectToTestDisplay();
  connection_ = client.connection;
  root_ = client.screen->root;
  black_ = client.screen->black_pixel;
}

XWindowFrames::~XWindowFrames() { xcb_disconnect(connection_); }

std::uint32_t XWindowFrames::frame(std::uint32_t client, int x, int y, int width, int height, int border) {
  const xcb_window_t frame = xcb_generate_id(connection_);
  const std::uint32_t values[] = {black_};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, frame, root_, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width + 2 * border),
                    static_cast<std::uint16_t>(height + 3 * border), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
  xcb_reparent_window(connection_, client, frame, static_cast<std::int16_t>(border),
                      static_cast<std::int16_t>(2 * border));
  xcb_map_window(connection_, frame);
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("the X connection failed");
  return frame;
}

}  // namespace vexo::test

#include "kit/XImageWindows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/XClientConnection.h"

namespace vexo::test {

XImageWindows::XImageWindows() {
  const XClientConnection client = connectToTestDisplay();
  connection_ = client.connection;
  root_ = client.screen->root;
  depth_ = client.screen->root_depth;
  visual_ = client.screen->root_visual;
}

XImageWindows::~XImageWindows() { xcb_disconnect(connection_); }

std::uint32_t XImageWindows::show(const GreyImage& image, int x, int y, std::optional<pid_t> pid) {
  return show(image, x, y, Identity{pid, std::nullopt});
}

std::uint32_t XImageWindows::show(const GreyImage& image, int x, int y, const Identity& identity) {
  const std::uint32_t window = create(image, x, y, identity);
  map(window);
  return window;
}

std::uint32_t XImageWindows::pixmapOf(const GreyImage& image) {
  const auto width = static_cast<std::uint16_t>(image.width);
  const auto height = static_cast<std::uint16_t>(image.height);
  const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
  xcb_create_pixmap(connection_, depth_, pixmap, root_, width, height);
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc, pixmap, 0, nullptr);
  // 32-bit pixels, blue green red unused: the grey value three times. Sent in
  // strips that fit the server's request size.
  const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(connection_)) * 4 - 64;
  const int rowsPerStrip = std::max<int>(1, static_cast<int>(maxBytes / (static_cast<std::size_t>(width) * 4)));
  std::vector<std::uint8_t> strip;
  for (int top = 0; top < height; top += rowsPerStrip) {
    const int rows = std::min(rowsPerStrip, height - top);
    strip.assign(static_cast<std::size_t>(rows) * width * 4, 0);
    for (int row = 0; row < rows; ++row) {
      const std::uint8_t* in = image.row(top + row);
      std::uint8_t* out = strip.data() + static_cast<std::size_t>(row) * width * 4;
      for (int column = 0; column < width; ++column, out += 4) out[0] = out[1] = out[2] = in[column];
    }
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(top), 0, depth_, static_cast<std::uint32_t>(strip.size()), strip.data());
  }
  xcb_free_gc(connection_, gc);
  return pixmap;
}

std::uint32_t XImageWindows::create(const GreyImage& image, int x, int y, const Identity& identity) {
  const auto width = static_cast<std::uint16_t>(image.width);
  const auto height = static_cast<std::uint16_t>(image.height);
  const xcb_pixmap_t pixmap = pixmapOf(image);

  const xcb_window_t window = xcb_generate_id(connection_);
  const std::uint32_t values[] = {pixmap, 1};
  xcb_create_window(connection_, depth_, window, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                    XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
  // The window keeps its background.
  xcb_free_pixmap(connection_, pixmap);
  if (identity.pid) {
    constexpr const char kName[] = "_NET_WM_PID";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, sizeof kName - 1, kName), nullptr);
    if (atom == nullptr) throw std::runtime_error("cannot intern _NET_WM_PID");
    const auto value = static_cast<std::uint32_t>(*identity.pid);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &value);
    std::free(atom);
  }
  if (identity.wmClass) {
    const std::string value = *identity.wmClass + '\0' + *identity.wmClass + '\0';
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }
  sync();
  return window;
}

void XImageWindows::showOnRoot(const GreyImage& image) {
  const xcb_pixmap_t pixmap = pixmapOf(image);
  xcb_change_window_attributes(connection_, root_, XCB_CW_BACK_PIXMAP, &pixmap);
  // The root keeps its background until this connection closes.
  xcb_free_pixmap(connection_, pixmap);
  xcb_clear_area(connection_, 0, root_, 0, 0, 0, 0);
  sync();
}

void XImageWindows::map(std::uint32_t window) {
  requestMap(window);
  sync();
}

void XImageWindows::requestMap(std::uint32_t window) {
  xcb_map_window(connection_, window);
  xcb_flush(connection_);
}

void XImageWindows::requestMove(std::uint32_t window, int x, int y) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  xcb_flush(connection_);
}

void XImageWindows::move(std::uint32_t window, int x, int y) {
  requestMove(window, x, y);
  sync();
}

void XImageWindows::close(std::uint32_t window) {
  xcb_destroy_window(connection_, window);
  sync();
}

void XImageWindows::sync() {
  // A round trip: the server has handled everything sent before.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("the X connection failed");
}

}  // namespace vexo::test

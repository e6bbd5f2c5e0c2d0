#include "kit/XFocusWindows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/x11/X11Connection.h"

namespace vexo::test {

std::string XFocusWindows::wmClass(std::string_view instance, std::string_view className) {
  std::string value(instance);
  value += '\0';
  value += className;
  value += '\0';
  return value;
}

XFocusWindows::XFocusWindows() {
  int screenNumber = 0;
  connection_ = x11::connectExclusively(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    throw std::runtime_error("cannot connect to the X display");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  root_ = screens.data->root;
  rootVisual_ = screens.data->root_visual;
}

XFocusWindows::~XFocusWindows() { xcb_disconnect(connection_); }

std::uint32_t XFocusWindows::atom(std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (!reply) throw std::runtime_error("cannot intern an atom");
  const std::uint32_t value = reply->atom;
  std::free(reply);
  return value;
}

void XFocusWindows::setProperty(std::uint32_t window, std::uint32_t property, std::uint32_t type,
                                std::uint8_t format, std::uint32_t units, const void* data) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, type, format, units, data);
}

std::uint32_t XFocusWindows::open(const Window& properties) {
  const xcb_window_t window = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, rootVisual_, 0, nullptr);
  if (properties.wmClass) {
    setProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(properties.wmClass->size()),
                properties.wmClass->data());
  }
  if (properties.pid) setProperty(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*properties.pid);
  if (properties.clientMachine) {
    setProperty(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                static_cast<std::uint32_t>(properties.clientMachine->size()), properties.clientMachine->data());
  }
  xcb_map_window(connection_, window);
  sync();
  return window;
}

void XFocusWindows::activate(std::uint32_t window) {
  setProperty(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
  sync();
}

void XFocusWindows::destroy(std::uint32_t window) {
  xcb_destroy_window(connection_, window);
  sync();
}

void XFocusWindows::sync() {
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("the X display went away");
}

}  // namespace vexo::test

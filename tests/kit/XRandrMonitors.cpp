#include "kit/XRandrMonitors.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/XClientConnection.h"

namespace vexo::test {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

void check(xcb_connection_t* connection, xcb_void_cookie_t cookie, const char* what) {
  Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
  if (error || xcb_connection_has_error(connection)) {
    throw std::runtime_error(std::string(what) + " (X error " + std::to_string(error ? error->error_code : 0) + ")");
  }
}

}  // namespace

XRandrMonitors::XRandrMonitors() {
  const XClientConnection client = connectToTestDisplay();
  connection_ = client.connection;
  root_ = client.screen->root;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
  if (!version || (version->major_version == 1 && version->minor_version < 5)) {
    xcb_disconnect(connection_);
    throw std::runtime_error("the X server lacks RandR 1.5");
  }
}

XRandrMonitors::~XRandrMonitors() { xcb_disconnect(connection_); }

std::uint32_t XRandrMonitors::set(const std::string& name, int x, int y, int width, int height, bool takeOutput) {
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  if (!atom) throw std::runtime_error("cannot intern the monitor's name");
  std::vector<xcb_randr_output_t> outputs;
  if (takeOutput) {
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
    if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) == 0) {
      throw std::runtime_error("the screen has no output");
    }
    outputs.push_back(xcb_randr_get_screen_resources_current_outputs(resources.get())[0]);
  }
  // The server refuses a name in use; redefining is deleting and adding.
  Reply<xcb_generic_error_t>(
      xcb_request_check(connection_, xcb_randr_delete_monitor_checked(connection_, root_, atom->atom)));
  xcb_randr_monitor_info_t info{};
  info.name = atom->atom;
  info.nOutput = static_cast<std::uint16_t>(outputs.size());
  info.x = static_cast<std::int16_t>(x);
  info.y = static_cast<std::int16_t>(y);
  info.width = static_cast<std::uint16_t>(width);
  info.height = static_cast<std::uint16_t>(height);
  info.width_in_millimeters = static_cast<std::uint32_t>(width) * 254 / 960;
  info.height_in_millimeters = static_cast<std::uint32_t>(height) * 254 / 960;
  std::vector<std::uint8_t> body(sizeof info + outputs.size() * sizeof(xcb_randr_output_t));
  std::memcpy(body.data(), &info, sizeof info);
  if (!outputs.empty()) std::memcpy(body.data() + sizeof info, outputs.data(), outputs.size() * sizeof outputs[0]);

  // libxcb 1.15's xcb_randr_set_monitor sends a request the library itself
  // rejects as too long (the connection then fails), so the request is put
  // together here.
  xcb_randr_set_monitor_request_t request{};
  request.window = root_;
  iovec parts[4];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  parts[3].iov_base = body.data();
  parts[3].iov_len = body.size();
  xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  const xcb_void_cookie_t cookie{xcb_send_request(connection_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
  check(connection_, cookie, "SetMonitor failed");
  return atom->atom;
}

void XRandrMonitors::switchOffAndResize(int width, int height) {
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
      connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
  if (!resources) throw std::runtime_error("cannot read the screen's resources");
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    Reply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
        connection_,
        xcb_randr_set_crtc_config(connection_, crtcs[i], XCB_CURRENT_TIME, resources->config_timestamp, 0, 0,
                                  XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr));
    if (!reply || reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) throw std::runtime_error("cannot switch a CRTC off");
  }
  check(connection_,
        xcb_randr_set_screen_size_checked(connection_, root_, static_cast<std::uint16_t>(width),
                                          static_cast<std::uint16_t>(height), static_cast<std::uint32_t>(width) * 254 / 960,
                                          static_cast<std::uint32_t>(height) * 254 / 960),
        "cannot resize the screen");
}

}  // namespace vexo::test

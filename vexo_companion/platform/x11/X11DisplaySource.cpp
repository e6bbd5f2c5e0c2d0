// DisplaySource over X11: the displays are RandR's monitors.
#include <sys/epoll.h>
#include <xcb/randr.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DisplaySource.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11DisplayCapture.h"
#include "support/MainQueue.h"
#include "support/SerialQueue.h"

namespace vexo {
namespace {

using x11::Reply;

std::vector<Display> monitors(xcb_connection_t* connection, xcb_window_t root) {
  std::vector<Display> displays;
  if (!x11::hasMonitors(connection)) return displays;
  Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
      connection, xcb_randr_get_monitors(connection, root, /*get_active=*/1), nullptr));
  if (!reply) return displays;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& monitor = *it.data;
    if (monitor.width == 0 || monitor.height == 0) continue;
    Display display;
    display.id = monitor.name;
    display.frame = {monitor.x, monitor.y, monitor.width, monitor.height};
    for (const Display& earlier : displays) {
      if (earlier.frame == display.frame) display.mirrors = true;
    }
    displays.push_back(display);
  }
  return displays;
}

// Follows the screens' change events on a connection and a thread of its
// own: RandR's for screens, CRTCs and outputs, and the root window's
// ConfigureNotify, the only event for monitors defined by hand
// (xrandr --setmonitor).
class ChangeWatch {
 public:
  explicit ChangeWatch(std::function<void()> changed)
      : server_(x11::connect()), changed_(std::move(changed)), queue_("Glanceword.screens") {
    xcb_connection_t* connection = server_.get();
    const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, server_.root(), XCB_CW_EVENT_MASK, &structure);
    if (x11::hasMonitors(connection)) {
      xcb_randr_select_input(connection, server_.root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
      firstEvent_ = xcb_get_extension_data(connection, &xcb_randr_id)->first_event;
    }
    xcb_flush(connection);
    queue_.sync([this] {
      watch_ = queue_.loop().watchFd(xcb_get_file_descriptor(server_.get()), EPOLLIN,
                                     [this](std::uint32_t) { readEvents(); });
    });
  }

  ~ChangeWatch() {
    *alive_ = false;
    queue_.sync([this] { watch_.reset(); });
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

 private:
  // Queue thread.
  void readEvents() {
    xcb_connection_t* connection = server_.get();
    bool changed = false;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
      const int type = event->response_type & 0x7f;
      if (type == XCB_CONFIGURE_NOTIFY) {
        changed = changed || reinterpret_cast<xcb_configure_notify_event_t*>(event.get())->window == server_.root();
      } else if (firstEvent_ != 0 &&
                 (type == firstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == firstEvent_ + XCB_RANDR_NOTIFY)) {
        changed = true;
      }
    }
    if (xcb_connection_has_error(connection)) {
      // The server went away: the owner lists the displays again and learns
      // of it there.
      watch_.reset();
      changed = true;
    }
    if (!changed) return;
    MainQueue::shared().post([alive = alive_, changed = changed_] {
      if (*alive) changed();
    });
  }

  x11::Server server_;
  std::function<void()> changed_;
  // Read and cleared on the main thread only; the posted calls check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int firstEvent_ = 0;
  FdWatch watch_;  // queue thread only
  SerialQueue queue_;
};

class X11DisplaySource final : public DisplaySource {
 public:
  std::vector<Display> displays() override {
    x11::Server server = x11::connect();
    std::vector<Display> displays = monitors(server.get(), server.root());
    x11::checkConnection(server.get());
    if (displays.empty()) {
      Display whole;
      whole.id = server.root();
      whole.frame = {0, 0, server.screen->width_in_pixels, server.screen->height_in_pixels};
      displays.push_back(whole);
    }
    return displays;
  }

  std::unique_ptr<DisplayCapture> open(const CaptureFilter& filter, int width, int height) override {
    return std::make_unique<X11DisplayCapture>(filter, width, height);
  }

  Subscription watchChanges(std::function<void()> changed) override {
    assertMainThread("DisplaySource::watchChanges");
    auto watch = std::make_shared<ChangeWatch>(std::move(changed));
    return Subscription([watch]() mutable { watch.reset(); });
  }
};

}  // namespace

std::shared_ptr<DisplaySource> makeX11DisplaySource() { return std::make_shared<X11DisplaySource>(); }

}  // namespace vexo

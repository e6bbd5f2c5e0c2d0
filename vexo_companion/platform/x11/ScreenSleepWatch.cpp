#include "platform/ScreenSleepWatch.h"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/DisplaySource.h"
#include "platform/x11/X11Connection.h"
#include "support/MainQueue.h"
#include "support/SerialQueue.h"

namespace vexo {
namespace {

using x11::Reply;

bool hasExtension(xcb_connection_t* connection, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection, extension);
  return reply != nullptr && reply->present;
}

class SleepWatch {
 public:
  SleepWatch(std::function<void()> asleep, std::chrono::milliseconds interval)
      : asleep_(std::move(asleep)), interval_(interval), queue_("Glanceword.sleep") {
    // Connecting and asking about the extensions are round trips, which a
    // server grabbed by another client (a screen capture) holds up: the
    // watch's thread makes them, never the caller.
    queue_.post([this] { open(); });
  }

  ~SleepWatch() { *alive_ = false; }
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

 private:
  // Queue thread.
  void open() {
    try {
      server_ = x11::connect();
    } catch (const DisplayError&) {
      // Nothing to watch; the capture this watch serves meets the same
      // display and says why.
      return;
    }
    xcb_connection_t* connection = server_.get();
    screenSaver_ = hasExtension(connection, &xcb_screensaver_id);
    if (hasExtension(connection, &xcb_dpms_id)) {
      Reply<xcb_dpms_capable_reply_t> capable(
          xcb_dpms_capable_reply(connection, xcb_dpms_capable(connection), nullptr));
      dpms_ = capable && capable->capable;
    }
    // The state now is the baseline: only going dark later is news.
    dark_ = isDark();
    queue_.postAfter(interval_, [this] { poll(); });
  }

  // Queue thread.
  bool isDark() {
    xcb_connection_t* connection = server_.get();
    auto saver = screenSaver_ ? xcb_screensaver_query_info(connection, server_.root())
                              : xcb_screensaver_query_info_cookie_t{};
    auto power = dpms_ ? xcb_dpms_info(connection) : xcb_dpms_info_cookie_t{};
    bool dark = false;
    if (screenSaver_) {
      Reply<xcb_screensaver_query_info_reply_t> reply(xcb_screensaver_query_info_reply(connection, saver, nullptr));
      dark = reply && reply->state == XCB_SCREENSAVER_STATE_ON;
    }
    if (dpms_) {
      Reply<xcb_dpms_info_reply_t> reply(xcb_dpms_info_reply(connection, power, nullptr));
      dark = dark || (reply && reply->state && reply->power_level != XCB_DPMS_DPMS_MODE_ON);
    }
    return dark;
  }

  void poll() {
    // The server went away: nothing more to tell.
    if (xcb_connection_has_error(server_.get())) return;
    const bool dark = isDark();
    if (dark && !dark_) {
      MainQueue::shared().post([alive = alive_, asleep = asleep_] {
        if (*alive) asleep();
      });
    }
    dark_ = dark;
    queue_.postAfter(interval_, [this] { poll(); });
  }

  std::function<void()> asleep_;
  std::chrono::milliseconds interval_;
  // Queue thread (the main thread destroys them once it has ended).
  x11::Server server_;
  bool screenSaver_ = false;
  bool dpms_ = false;
  bool dark_ = false;
  // Read and cleared on the main thread only; the posted calls check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SerialQueue queue_;  // destroyed first: no poll runs after
};

}  // namespace

Subscription watchScreensAsleep(std::function<void()> asleep, std::chrono::milliseconds interval) {
  assertMainThread("watchScreensAsleep");
  // What can be told without the server; the rest the capture tells.
  if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
    throw DisplayError(x11::inWaylandSession() ? DisplayError::Kind::waylandSession : DisplayError::Kind::noDisplay,
                       "DISPLAY is not set");
  }
  auto watch = std::make_shared<SleepWatch>(std::move(asleep), interval);
  return Subscription([watch]() mutable { watch.reset(); });
}

}  // namespace vexo

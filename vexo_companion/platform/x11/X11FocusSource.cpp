// The focus source of an X11 display, read through EWMH and ICCCM window
// properties. The connection's events are read on the main loop; all
// round trips to the server happen inside construction (on any thread),
// attach() or the event handler, each of which then drains what they
// queued (such events do not make the descriptor readable again).
#include <sys/epoll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/DisplaySource.h"
#include "platform/FocusSource.h"
#include "platform/ProcessExitWatch.h"
#include "platform/x11/X11Connection.h"
#include "support/EventLoop.h"
#include "support/ObserverList.h"

namespace vexo {
namespace {

constexpr std::uint32_t kMachineWords = (HOST_NAME_MAX + 4) / 4;

using x11::Reply;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string_view bytesOf(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

[[noreturn]] void cannotConnect() {
  throw FocusSourceUnavailable(FocusSourceUnavailable::Reason::cannotConnect, environment("DISPLAY"));
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

class X11FocusSource final : public FocusSource {
 public:
  // The round trips of the opening, on the calling thread; attach() then
  // takes up the main loop.
  explicit X11FocusSource(x11::Server server) : connection_(std::move(server.connection)), hostName_(hostName()) {
    xcb_connection_t* c = connection_.get();
    root_ = server.root();

    const xcb_intern_atom_cookie_t active = intern("_NET_ACTIVE_WINDOW");
    const xcb_intern_atom_cookie_t pid = intern("_NET_WM_PID");
    activeWindowAtom_ = atomOf(active);
    pidAtom_ = atomOf(pid);
    if (activeWindowAtom_ == XCB_ATOM_NONE || pidAtom_ == XCB_ATOM_NONE) cannotConnect();
    hasClientIds_ = queryClientIds();

    // Select before the first read, so no change falls between the two.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);
    active_ = readActive();
    while (drainEvents()) active_ = readActive();
    if (xcb_connection_has_error(c)) cannotConnect();
  }

  // On the loop's thread. A change that came since the reading above is
  // read again here (events xcb has queued leave the descriptor quiet).
  void attach(EventLoop& loop) {
    xcb_connection_t* c = connection_.get();
    exits_.emplace(loop, [this](std::int32_t pid) { processExited(pid); });
    while (drainEvents()) active_ = readActive();
    if (active_) {
      announced_ = active_->application;
      exits_->watch(active_->application.pid);
    }
    if (xcb_connection_has_error(c)) {
      lose();
      return;
    }
    watch_ = loop.watchFd(xcb_get_file_descriptor(c), EPOLLIN, [this](std::uint32_t) { readEvents(); });
  }

  bool isTrusted() override { return true; }

  std::optional<RunningApplication> frontmostApplication() override {
    if (!active_) return std::nullopt;
    return active_->application;
  }

  std::optional<WindowId> focusedWindow(std::int32_t pid) override {
    if (!active_ || active_->application.pid != pid) return std::nullopt;
    return active_->window;
  }

  Subscription observeActivations(std::function<void(const RunningApplication&)> callback) override {
    return activations_.add(std::move(callback));
  }

  Subscription observeTerminations(std::function<void(std::int32_t)> callback) override {
    return terminations_.add(std::move(callback));
  }

  Subscription observeWindows(std::int32_t pid, std::function<void()> callback) override {
    return windowChanges_.add([pid, callback = std::move(callback)](std::int32_t changed) {
      if (changed == pid) callback();
    });
  }

 private:
  struct Active {
    WindowId window = XCB_NONE;
    RunningApplication application;
    friend bool operator==(const Active&, const Active&) = default;
  };

  xcb_intern_atom_cookie_t intern(std::string_view name) {
    return xcb_intern_atom(connection_.get(), 0, static_cast<std::uint16_t>(name.size()), name.data());
  }

  xcb_atom_t atomOf(xcb_intern_atom_cookie_t cookie) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_.get(), cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // Whether the server can name the process behind a window (X-Resource
  // 1.2, local clients only).
  bool queryClientIds() {
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
    if (!extension || !extension->present) return false;
    Reply<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
  }

  void readEvents() {
    while (drainEvents()) update();
    if (xcb_connection_has_error(connection_.get())) lose();
  }

  // Takes every event that has arrived; true when _NET_ACTIVE_WINDOW
  // changed among them.
  bool drainEvents() {
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        changed = changed || (notify->window == root_ && notify->atom == activeWindowAtom_);
      }
      std::free(event);
    }
    return changed;
  }

  // The server is gone: stop reading (its descriptor would stay ready for
  // ever) and let nothing look focused.
  void lose() {
    watch_.reset();
    active_.reset();
    announced_.reset();
  }

  void update() {
    std::optional<Active> previous = std::exchange(active_, readActive());
    if (!active_) {
      // Nothing focused: whatever comes next is an activation.
      announced_.reset();
      return;
    }
    if (active_ == previous) return;
    const RunningApplication application = active_->application;
    if (announced_ != application) {
      announced_ = application;
      exits_->watch(application.pid);
      activations_.notify(application);
    } else {
      windowChanges_.notify(application.pid);
    }
  }

  std::optional<Active> readActive() {
    xcb_connection_t* c = connection_.get();
    Reply<xcb_get_property_reply_t> activeReply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root_, activeWindowAtom_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    const std::optional<std::uint32_t> window = x11::cardinal(activeReply.get());
    if (!window || *window == XCB_NONE) return std::nullopt;

    const auto classCookie =
        xcb_get_property(c, 0, *window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, x11::kClassWords);
    const auto pidCookie = xcb_get_property(c, 0, *window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1);
    const auto machineCookie =
        xcb_get_property(c, 0, *window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, kMachineWords);
    bool gone = false;
    const auto fetch = [&](xcb_get_property_cookie_t cookie) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, &error));
      // A window named after it was destroyed (the window manager has not
      // caught up): there is no focus to tell.
      if (error) gone = true;
      std::free(error);
      return reply;
    };
    const auto classReply = fetch(classCookie);
    const auto pidReply = fetch(pidCookie);
    const auto machineReply = fetch(machineCookie);
    if (gone) return std::nullopt;

    Active active;
    active.window = *window;
    // The class names the application (its stored settings' key, so it
    // must be valid UTF-8).
    active.application.bundleIdentifier = x11::className(classReply.get());
    active.application.pid = processOf(*window, x11::cardinal(pidReply.get()), bytesOf(machineReply.get()));
    return active;
  }

  // The window's own _NET_WM_PID counts only on this host: the process of
  // a remote client is not ours to watch. Otherwise the server's record of
  // the connection that made the window, else unknown (0).
  std::int32_t processOf(xcb_window_t window, std::optional<std::uint32_t> declared, std::string_view machine) {
    machine = machine.substr(0, machine.find('\0'));
    const bool local = machine.empty() || machine == hostName_;
    if (local && declared && *declared > 0 && *declared <= INT32_MAX) return static_cast<std::int32_t>(*declared);
    if (!hasClientIds_) return 0;
    xcb_connection_t* c = connection_.get();
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
    if (!reply) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
      if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
      if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
      const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
      if (pid > 0 && pid <= INT32_MAX) return static_cast<std::int32_t>(pid);
    }
    return 0;
  }

  void processExited(std::int32_t pid) {
    // Its windows went with it; whatever is focused next is news.
    if (active_ && active_->application.pid == pid) active_.reset();
    if (announced_ && announced_->pid == pid) announced_.reset();
    terminations_.notify(pid);
  }

  x11::Connection connection_;
  std::string hostName_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t activeWindowAtom_ = XCB_ATOM_NONE;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
  bool hasClientIds_ = false;
  std::optional<Active> active_;
  // The application last announced as activated.
  std::optional<RunningApplication> announced_;
  ObserverList<RunningApplication> activations_;
  ObserverList<std::int32_t> windowChanges_;
  ObserverList<std::int32_t> terminations_;
  std::optional<ProcessExitWatch> exits_;  // made by attach()
  FdWatch watch_;  // removed before the connection closes
};

}  // namespace

FocusSourceAttach connectX11FocusSource() {
  const std::string display = environment("DISPLAY");
  using Reason = FocusSourceUnavailable::Reason;
  std::optional<x11::Server> server;
  try {
    // The screen reader's own check: a Wayland session is refused alike,
    // Xwayland's display included.
    server.emplace(x11::connect());
  } catch (const DisplayError& error) {
    if (error.kind() == DisplayError::Kind::waylandSession) throw FocusSourceUnavailable(Reason::wayland, display);
    if (display.empty()) throw FocusSourceUnavailable(Reason::noDisplay, display);
    cannotConnect();
  }
  // Shared: the returned function must be copyable.
  auto source = std::make_shared<std::unique_ptr<X11FocusSource>>(std::make_unique<X11FocusSource>(std::move(*server)));
  return [source](EventLoop& loop) -> std::unique_ptr<FocusSource> {
    std::unique_ptr<X11FocusSource> opened = std::move(*source);
    opened->attach(loop);
    return opened;
  };
}

std::unique_ptr<FocusSource> openX11FocusSource(EventLoop& loop) { return connectX11FocusSource()(loop); }

}  // namespace vexo

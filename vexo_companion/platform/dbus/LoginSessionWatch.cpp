#include "platform/LoginSessionWatch.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/dbus/BusListener.h"
#include "support/MainQueue.h"

namespace vexo {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kSessions = "/org/freedesktop/login1/session";

struct Freed {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, Freed>;

// The value of a Properties.Get reply holding `type`.
std::optional<std::string> textOf(sd_bus_message* reply) {
  const char* text = nullptr;
  if (reply == nullptr || sd_bus_message_read(reply, "v", "s", &text) < 0 || text == nullptr) return std::nullopt;
  return std::string(text);
}

std::optional<bool> truthOf(sd_bus_message* reply) {
  int value = 0;
  if (reply == nullptr || sd_bus_message_read(reply, "v", "b", &value) < 0) return std::nullopt;
  return value != 0;
}

// What a PropertiesChanged(interface, changed a{sv}, invalidated as) says
// of Active.
struct ActiveChange {
  std::optional<bool> value;  // its new value
  bool invalidated = false;   // changed, value not sent: ask for it
};

ActiveChange activeChange(sd_bus_message* message) {
  ActiveChange change;
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, kSessionInterface) != 0) {
    return change;
  }
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return change;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return change;
    if (std::strcmp(name, "Active") == 0) {
      int value = 0;
      if (sd_bus_message_read(message, "v", "b", &value) < 0) return change;
      change.value = value != 0;
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return change;
    }
    if (sd_bus_message_exit_container(message) < 0) return change;
  }
  if (sd_bus_message_exit_container(message) < 0) return change;
  if (sd_bus_message_enter_container(message, 'a', "s") < 0) return change;
  const char* invalidated = nullptr;
  while (sd_bus_message_read(message, "s", &invalidated) > 0) {
    if (std::strcmp(invalidated, "Active") == 0) change.invalidated = true;
  }
  return change;
}

}  // namespace

Subscription watchLoginSession(std::function<void(bool active)> changed) {
  assertMainThread("watchLoginSession");
  // Read and cleared on the main thread only; the posted calls check it.
  auto alive = std::make_shared<bool>(true);
  // On the listener's thread. Without a main queue the program is on its
  // way out, and nobody is left to tell.
  auto report = [alive, changed = std::move(changed)](bool active) {
    if (MainQueue* queue = MainQueue::sharedOrNull()) {
      queue->post([alive, changed, active] {
        if (*alive) changed(active);
      });
    }
  };
  auto readActive = [report](BusListener& listener, const std::string& path) {
    listener.call(kLogin, path.c_str(), kProperties, "Get", {kSessionInterface, "Active"},
                  [report](sd_bus_message* reply) {
                    if (std::optional<bool> active = truthOf(reply)) report(*active);
                  });
  };
  auto listener = std::make_shared<BusListener>(
      BusListener::Bus::system, "Glanceword.login", [readActive, report](BusListener& listener) {
        // The session "auto" stands for: this process's, else the user's
        // display session.
        listener.call(
            kLogin, "/org/freedesktop/login1/session/auto", kProperties, "Get", {kSessionInterface, "Id"},
            [&listener, readActive, report](sd_bus_message* reply) {
              const std::optional<std::string> id = textOf(reply);
              char* encoded = nullptr;
              if (!id || id->empty() || sd_bus_path_encode(kSessions, id->c_str(), &encoded) < 0) return;
              const std::string path = OwnedText(encoded).get();
              const std::string rule = std::string("type='signal',sender='") + kLogin + "',path='" + path +
                                       "',interface='" + kProperties + "',member='PropertiesChanged',arg0='" +
                                       kSessionInterface + "'";
              listener.addMatch(rule, [&listener, readActive, report, path](sd_bus_message* message) {
                const ActiveChange change = activeChange(message);
                if (change.value) {
                  report(*change.value);
                } else if (change.invalidated) {
                  readActive(listener, path);
                }
              });
              // After the match went out: a change meanwhile is reported
              // rather than lost.
              readActive(listener, path);
            });
      });
  return Subscription([alive, listener]() mutable {
    *alive = false;
    listener.reset();
  });
}

}  // namespace vexo

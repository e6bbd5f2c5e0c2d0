#include "platform/LoginSessionWatch.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/dbus/BusListener.h"
#include "support/MainQueue.h"

namespace vexo {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kSessions = "/org/freedesktop/login1/session";

struct Freed {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, Freed>;

// The object path of the session "auto" stands for; empty when none.
std::string sessionPath(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* id = nullptr;
  const int rc = sd_bus_get_property_string(bus, kLogin, "/org/freedesktop/login1/session/auto",
                                            kSessionInterface, "Id", &error, &id);
  sd_bus_error_free(&error);
  OwnedText ownedId(id);
  if (rc < 0 || id == nullptr || *id == '\0') return {};
  char* path = nullptr;
  if (sd_bus_path_encode(kSessions, id, &path) < 0) return {};
  return OwnedText(path).get();
}

std::optional<bool> readActive(sd_bus* bus, const std::string& path) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int active = 0;
  const int rc = sd_bus_get_property_trivial(bus, kLogin, path.c_str(), kSessionInterface, "Active", &error,
                                             'b', &active);
  sd_bus_error_free(&error);
  if (rc < 0) return std::nullopt;
  return active != 0;
}

// PropertiesChanged(interface, changed a{sv}, invalidated as): Active's new
// value, read back when it is only invalidated; none when it did not change.
std::optional<bool> activeChange(sd_bus_message* message, const std::string& path) {
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, kSessionInterface) != 0) {
    return std::nullopt;
  }
  std::optional<bool> active;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return std::nullopt;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return std::nullopt;
    if (std::strcmp(name, "Active") == 0) {
      int value = 0;
      if (sd_bus_message_read(message, "v", "b", &value) < 0) return std::nullopt;
      active = value != 0;
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return std::nullopt;
    }
    if (sd_bus_message_exit_container(message) < 0) return std::nullopt;
  }
  if (sd_bus_message_exit_container(message) < 0) return active;
  if (sd_bus_message_enter_container(message, 'a', "s") < 0) return active;
  const char* invalidated = nullptr;
  while (sd_bus_message_read(message, "s", &invalidated) > 0) {
    if (std::strcmp(invalidated, "Active") == 0) {
      active = readActive(sd_bus_message_get_bus(message), path);
    }
  }
  return active;
}

}  // namespace

Subscription watchLoginSession(std::function<void(bool active)> changed) {
  assertMainThread("watchLoginSession");
  // Read and cleared on the main thread only; the posted calls check it.
  auto alive = std::make_shared<bool>(true);
  auto report = [alive, changed = std::move(changed)](bool active) {
    MainQueue::shared().post([alive, changed, active] {
      if (*alive) changed(active);
    });
  };
  std::shared_ptr<BusListener> listener;
  try {
    listener = std::make_shared<BusListener>(BusListener::Bus::system, "Glanceword.login");
    bool found = false;
    listener->run([&](sd_bus* bus) {
      const std::string path = sessionPath(bus);
      if (path.empty()) return;
      found = true;
      const std::string rule = std::string("type='signal',sender='") + kLogin + "',path='" + path +
                               "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='" +
                               kSessionInterface + "'";
      listener->addMatch(bus, rule, [report, path](sd_bus_message* message) {
        if (std::optional<bool> active = activeChange(message, path)) report(*active);
      });
      // After the match: a change meanwhile is reported rather than lost.
      if (std::optional<bool> active = readActive(bus, path)) report(*active);
    });
    if (!found) return {};
  } catch (const std::system_error&) {
    return {};
  }
  return Subscription([alive, listener]() mutable {
    *alive = false;
    listener.reset();
  });
}

}  // namespace vexo

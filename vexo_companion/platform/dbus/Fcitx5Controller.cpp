#include "platform/dbus/Fcitx5Controller.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace vexo::fcitx5 {
namespace {

constexpr const char* kService = kServiceName;
constexpr const char* kPath = "/controller";
constexpr const char* kInterface = "org.fcitx.Fcitx.Controller1";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

Bus openSessionBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  return Bus(bus);
}

Message newCall(sd_bus* bus, const char* member) {
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(bus, &message, kService, kPath, kInterface, member) < 0) {
    return nullptr;
  }
  Message owned(message);
  // Asking must never launch an input method the user did not start.
  if (sd_bus_message_set_auto_start(message, 0) < 0) return nullptr;
  return owned;
}

// Asks the bus itself `member` about Fcitx5's name (the bus answers for
// names and never starts a service for such a question). Returns
// sd_bus_call's result; the reply and the error are the caller's.
int askBusAboutFcitx5(sd_bus* bus, const char* member, std::chrono::milliseconds timeout, Message& reply,
                      sd_bus_error& error) {
  sd_bus_message* ask = nullptr;
  int rc = sd_bus_message_new_method_call(bus, &ask, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", member);
  if (rc < 0) return rc;
  Message ownedAsk(ask);
  rc = sd_bus_message_append(ask, "s", kService);
  if (rc < 0) return rc;
  sd_bus_message* answer = nullptr;
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  rc = sd_bus_call(bus, ask, static_cast<std::uint64_t>(usec), &error, &answer);
  reply.reset(answer);
  return rc;
}

bool isNoOwner(const sd_bus_error& error) {
  return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

CurrentInputMethod currentInputMethod(std::chrono::milliseconds timeout) {
  using Outcome = CurrentInputMethod::Outcome;
  // Without a session bus no Fcitx5 can be running for this user.
  Bus bus = openSessionBus();
  if (!bus) return {Outcome::notRunning, {}};
  Message call = newCall(bus.get(), "CurrentInputMethod");
  if (!call) return {Outcome::failed, {}};

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  int rc = sd_bus_call(bus.get(), call.get(), static_cast<std::uint64_t>(usec), &error, &reply);
  Message ownedReply(reply);
  CurrentInputMethod result;
  if (rc < 0) {
    result.outcome = isNoOwner(error) ? Outcome::notRunning : Outcome::failed;
  } else {
    const char* name = nullptr;
    if (sd_bus_message_read(reply, "s", &name) >= 0 && name != nullptr) {
      result.outcome = Outcome::answered;
      result.name = name;
    }
  }
  sd_bus_error_free(&error);
  return result;
}

SetConfigOutcome setConfig(std::string_view uri, std::chrono::milliseconds timeout) {
  // Without a session bus no Fcitx5 can be running for this user.
  Bus bus = openSessionBus();
  if (!bus) return SetConfigOutcome::noOwner;

  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  const int rc = askBusAboutFcitx5(bus.get(), "GetNameOwner", timeout, reply, error);
  // A bus address whose socket is gone fails here, not when opening.
  const bool noBus = rc == -ENOENT || rc == -ECONNREFUSED;
  const bool noOwner = rc < 0 && (noBus || isNoOwner(error));
  sd_bus_error_free(&error);
  if (noOwner) return SetConfigOutcome::noOwner;
  if (rc < 0) return SetConfigOutcome::failed;

  Message call = newCall(bus.get(), "SetConfig");
  if (!call) return SetConfigOutcome::failed;
  const std::string text(uri);
  if (sd_bus_message_append(call.get(), "sv", text.c_str(), "s", "") < 0 ||
      sd_bus_message_set_expect_reply(call.get(), 0) < 0 ||
      sd_bus_send(bus.get(), call.get(), nullptr) < 0) {
    return SetConfigOutcome::failed;
  }
  // The closer flushes, so the message leaves before the connection does.
  return SetConfigOutcome::sent;
}

std::optional<pid_t> processId(std::chrono::milliseconds timeout) {
  Bus bus = openSessionBus();
  if (!bus) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  const int rc = askBusAboutFcitx5(bus.get(), "GetConnectionUnixProcessID", timeout, reply, error);
  sd_bus_error_free(&error);
  std::uint32_t pid = 0;
  if (rc < 0 || sd_bus_message_read(reply.get(), "u", &pid) < 0 || pid == 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace vexo::fcitx5

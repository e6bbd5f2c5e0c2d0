#include "platform/dbus/Fcitx5Controller.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "support/MainQueue.h"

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

// What one exchange with the bus came to.
struct Answer {
  int rc = -EIO;         // sd-bus's result
  bool noOwner = false;  // the bus said nobody owns the name asked about
  Message reply;
};

// The session bus the environment names now: a test, or a login's new
// bus, makes a new one.
std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return std::string("runtime:") + (runtime != nullptr ? runtime : "");
}

// A bus whose socket is gone, or that nobody listens on.
bool isNoBus(int rc) { return rc == -ENOENT || rc == -ECONNREFUSED; }

bool isNoOwner(const sd_bus_error& error) {
  return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

// The process's one connection for these questions.
class KeptConnection {
 public:
  using Exchange = std::function<Answer(sd_bus* bus)>;

  // Runs `exchange` over the kept connection, making one first when there
  // is none; when a kept connection turns out broken, once more over a
  // fresh one. nullopt when no session bus can be reached.
  std::optional<Answer> run(const Exchange& exchange) {
#ifndef NDEBUG
    if (MainQueue* queue = MainQueue::sharedOrNull(); queue != nullptr && queue->isMainThread()) {
      std::fprintf(stderr, "a question to Fcitx5 must not wait on the main thread\n");
      std::abort();
    }
#endif
    std::lock_guard lock(mutex_);
    const std::string address = sessionBusAddress();
    if (bus_ && address != address_) bus_.reset();
    const bool kept = bus_ != nullptr;
    if (!bus_ && !open(address)) return std::nullopt;
    Answer answer = exchange(bus_.get());
    settle();
    if (answer.rc < 0 && kept && !bus_) {
      if (!open(address)) return std::nullopt;
      answer = exchange(bus_.get());
      settle();
    }
    if (isNoBus(answer.rc)) return std::nullopt;
    return answer;
  }

 private:
  bool open(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    bus_.reset(bus);
    address_ = address;
    return true;
  }

  // Drops what arrived unasked (the bus's greeting, a reply that came after
  // its call gave up), so nothing piles up on a connection kept for the
  // whole run, and lets go of a connection that broke.
  void settle() {
    int rc = 0;
    while ((rc = sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    if (rc < 0 || sd_bus_is_open(bus_.get()) <= 0) bus_.reset();
  }

  std::mutex mutex_;
  Bus bus_;              // guarded by mutex_
  std::string address_;  // guarded by mutex_; where bus_ leads
};

KeptConnection& connection() {
  static KeptConnection* kept = new KeptConnection();  // lives for the process
  return *kept;
}

std::uint64_t microseconds(std::chrono::milliseconds timeout) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
}

// Calls `ask`, already filled in, and keeps the reply or the error's kind.
Answer call(sd_bus* bus, sd_bus_message* ask, std::chrono::milliseconds timeout) {
  Answer answer;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  answer.rc = sd_bus_call(bus, ask, microseconds(timeout), &error, &reply);
  answer.reply.reset(reply);
  answer.noOwner = answer.rc < 0 && isNoOwner(error);
  sd_bus_error_free(&error);
  return answer;
}

Message newControllerCall(sd_bus* bus, const char* member) {
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(bus, &message, kService, kPath, kInterface, member) < 0) return nullptr;
  Message owned(message);
  // Asking must never launch an input method the user did not start.
  if (sd_bus_message_set_auto_start(message, 0) < 0) return nullptr;
  return owned;
}

// Asks the bus itself `member` about Fcitx5's name (the bus answers for
// names and never starts a service for such a question).
Answer askBusAboutFcitx5(sd_bus* bus, const char* member, std::chrono::milliseconds timeout) {
  sd_bus_message* ask = nullptr;
  Answer answer;
  answer.rc = sd_bus_message_new_method_call(bus, &ask, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", member);
  if (answer.rc < 0) return answer;
  Message owned(ask);
  answer.rc = sd_bus_message_append(ask, "s", kService);
  if (answer.rc < 0) return answer;
  return call(bus, ask, timeout);
}

}  // namespace

CurrentInputMethod currentInputMethod(std::chrono::milliseconds timeout) {
  using Outcome = CurrentInputMethod::Outcome;
  // Without a session bus no Fcitx5 can be running for this user.
  std::optional<Answer> answer = connection().run([timeout](sd_bus* bus) {
    Message ask = newControllerCall(bus, "CurrentInputMethod");
    if (!ask) return Answer{};
    return call(bus, ask.get(), timeout);
  });
  if (!answer) return {Outcome::notRunning, {}};
  if (answer->rc < 0) return {answer->noOwner ? Outcome::notRunning : Outcome::failed, {}};
  const char* name = nullptr;
  if (sd_bus_message_read(answer->reply.get(), "s", &name) < 0 || name == nullptr) return {Outcome::failed, {}};
  return {Outcome::answered, name};
}

SetConfigOutcome setConfig(std::string_view uri, std::chrono::milliseconds timeout) {
  const std::string text(uri);
  std::optional<Answer> answer = connection().run([&text, timeout](sd_bus* bus) {
    Answer owner = askBusAboutFcitx5(bus, "GetNameOwner", timeout);
    if (owner.rc < 0) return owner;
    Answer sent;
    Message request = newControllerCall(bus, "SetConfig");
    if (!request) return sent;
    sent.rc = sd_bus_message_append(request.get(), "sv", text.c_str(), "s", "");
    if (sent.rc >= 0) sent.rc = sd_bus_message_set_expect_reply(request.get(), 0);
    if (sent.rc >= 0) sent.rc = sd_bus_send(bus, request.get(), nullptr);
    // On its way before the call returns, as the caller is told.
    if (sent.rc >= 0) sent.rc = sd_bus_flush(bus);
    return sent;
  });
  // Without a session bus no Fcitx5 can be running for this user.
  if (!answer || answer->noOwner) return SetConfigOutcome::noOwner;
  return answer->rc < 0 ? SetConfigOutcome::failed : SetConfigOutcome::sent;
}

std::optional<pid_t> processId(std::chrono::milliseconds timeout) {
  std::optional<Answer> answer = connection().run(
      [timeout](sd_bus* bus) { return askBusAboutFcitx5(bus, "GetConnectionUnixProcessID", timeout); });
  std::uint32_t pid = 0;
  if (!answer || answer->rc < 0 || sd_bus_message_read(answer->reply.get(), "u", &pid) < 0 || pid == 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace vexo::fcitx5

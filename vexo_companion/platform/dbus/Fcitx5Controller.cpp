#include "platform/dbus/Fcitx5Controller.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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

// Closes without flushing: what was left unwritten goes with a connection
// that is let go (sd_bus_flush would wait for a peer that does not read).
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// What one exchange with the bus came to, read out of the reply while the
// connection was held: every message counts on its connection without a
// lock (sd-bus is not thread-safe), so no message leaves the exchange.
struct Answer {
  int rc = -EIO;         // sd-bus's result, or reading the reply's
  bool noOwner = false;  // the bus said nobody owns the name asked about
  bool wedged = false;   // the bus stopped taking what was sent: let the connection go
  std::string text;      // a reply of one string
  std::uint32_t number = 0;  // a reply of one unsigned integer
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

// Lets sd-bus read and write until `done` holds, for at most `timeout`:
// sd-bus's own waits for a connection to come up (authentication, the
// bus's greeting) and for a write to go out have no time-out of the
// caller's, and a bus that stops reading would hold the caller for as long
// as it stays silent. -ETIMEDOUT when the time is up first.
int driveWithin(sd_bus* bus, std::chrono::milliseconds timeout, const std::function<bool(int events)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int events = sd_bus_get_events(bus);
    if (events < 0) return events;
    if (done(events)) return 0;
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return processed;
    if (processed > 0) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -ETIMEDOUT;
    pollfd watched{sd_bus_get_fd(bus), static_cast<short>(events), 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -errno;
  }
}

// The connection up and greeted.
int readyWithin(sd_bus* bus, std::chrono::milliseconds timeout) {
  return driveWithin(bus, timeout, [bus](int) { return sd_bus_is_ready(bus) > 0; });
}

// What was sent written out to the bus.
int flushWithin(sd_bus* bus, std::chrono::milliseconds timeout) {
  return driveWithin(bus, timeout,
                     [bus](int events) { return (events & POLLOUT) == 0 && sd_bus_is_ready(bus) > 0; });
}

// The process's one connection for these questions.
class KeptConnection {
 public:
  using Exchange = std::function<Answer(sd_bus* bus)>;

  // Runs `exchange` over the kept connection, making one first when there
  // is none (waiting at most `timeout` for it to come up); when a kept
  // connection turns out broken, once more over a fresh one. nullopt when
  // no session bus can be reached.
  std::optional<Answer> run(std::chrono::milliseconds timeout, const Exchange& exchange) {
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
    Answer answer = exchangeOnce(timeout, exchange);
    if (answer.rc < 0 && kept && !bus_ && !answer.wedged) {
      if (!open(address)) return std::nullopt;
      answer = exchangeOnce(timeout, exchange);
    }
    if (isNoBus(answer.rc)) return std::nullopt;
    return answer;
  }

 private:
  Answer exchangeOnce(std::chrono::milliseconds timeout, const Exchange& exchange) {
    Answer answer;
    answer.rc = readyWithin(bus_.get(), timeout);
    // A bus that does not greet in time is no better next time.
    answer.wedged = answer.rc == -ETIMEDOUT;
    if (answer.rc >= 0) answer = exchange(bus_.get());
    settle(answer);
    return answer;
  }

  bool open(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    bus_.reset(bus);
    address_ = address;
    return true;
  }

  // Drops what arrived unasked (the bus's greeting, a reply that came after
  // its call gave up), so nothing piles up on a connection kept for the
  // whole run, and lets go of a connection that broke or stopped taking
  // what is sent.
  void settle(const Answer& answer) {
    if (answer.wedged) {
      bus_.reset();
      return;
    }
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

// What a reply carries: nothing, one string or one unsigned integer.
enum class Reply { none, text, number };

// Calls `ask`, already filled in, and reads the reply (`expected`) or keeps
// the error's kind.
Answer call(sd_bus* bus, sd_bus_message* ask, std::chrono::milliseconds timeout, Reply expected) {
  Answer answer;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  answer.rc = sd_bus_call(bus, ask, microseconds(timeout), &error, &reply);
  const Message owned(reply);
  answer.noOwner = answer.rc < 0 && isNoOwner(error);
  sd_bus_error_free(&error);
  if (answer.rc < 0) return answer;
  int read = 0;
  switch (expected) {
    case Reply::none:
      break;
    case Reply::text: {
      const char* text = nullptr;
      read = sd_bus_message_read(reply, "s", &text);
      if (read >= 0 && text != nullptr) answer.text = text;
      if (read == 0 || (read > 0 && text == nullptr)) read = -EBADMSG;
      break;
    }
    case Reply::number:
      read = sd_bus_message_read(reply, "u", &answer.number);
      if (read == 0) read = -EBADMSG;
      break;
  }
  if (read < 0) answer.rc = read;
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
Answer askBusAboutFcitx5(sd_bus* bus, const char* member, std::chrono::milliseconds timeout, Reply expected) {
  sd_bus_message* ask = nullptr;
  Answer answer;
  answer.rc = sd_bus_message_new_method_call(bus, &ask, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", member);
  if (answer.rc < 0) return answer;
  const Message owned(ask);
  answer.rc = sd_bus_message_append(ask, "s", kService);
  if (answer.rc < 0) return answer;
  return call(bus, ask, timeout, expected);
}

}  // namespace

CurrentInputMethod currentInputMethod(std::chrono::milliseconds timeout) {
  using Outcome = CurrentInputMethod::Outcome;
  std::optional<Answer> answer = connection().run(timeout, [timeout](sd_bus* bus) {
    Message ask = newControllerCall(bus, "CurrentInputMethod");
    if (!ask) return Answer{};
    return call(bus, ask.get(), timeout, Reply::text);
  });
  // Without a session bus no Fcitx5 can be running for this user.
  if (!answer) return {Outcome::notRunning, {}};
  if (answer->rc < 0) return {answer->noOwner ? Outcome::notRunning : Outcome::failed, {}};
  return {Outcome::answered, std::move(answer->text)};
}

SetConfigOutcome setConfig(std::string_view uri, std::chrono::milliseconds timeout) {
  const std::string text(uri);
  std::optional<Answer> answer = connection().run(timeout, [&text, timeout](sd_bus* bus) {
    Answer owner = askBusAboutFcitx5(bus, "GetNameOwner", timeout, Reply::none);
    if (owner.rc < 0) return owner;
    Answer sent;
    Message request = newControllerCall(bus, "SetConfig");
    if (!request) return sent;
    sent.rc = sd_bus_message_append(request.get(), "sv", text.c_str(), "s", "");
    if (sent.rc >= 0) sent.rc = sd_bus_message_set_expect_reply(request.get(), 0);
    if (sent.rc >= 0) sent.rc = sd_bus_send(bus, request.get(), nullptr);
    // On its way before the call returns, as the caller is told; a bus
    // that stops reading must not hold up the caller (nor those waiting
    // for the connection) for longer than a question would.
    if (sent.rc >= 0) {
      sent.rc = flushWithin(bus, timeout);
      sent.wedged = sent.rc == -ETIMEDOUT;
    }
    return sent;
  });
  // Without a session bus no Fcitx5 can be running for this user.
  if (!answer || answer->noOwner) return SetConfigOutcome::noOwner;
  return answer->rc < 0 ? SetConfigOutcome::failed : SetConfigOutcome::sent;
}

std::optional<pid_t> processId(std::chrono::milliseconds timeout) {
  std::optional<Answer> answer = connection().run(timeout, [timeout](sd_bus* bus) {
    return askBusAboutFcitx5(bus, "GetConnectionUnixProcessID", timeout, Reply::number);
  });
  if (!answer || answer->rc < 0 || answer->number == 0) return std::nullopt;
  return static_cast<pid_t>(answer->number);
}

}  // namespace vexo::fcitx5

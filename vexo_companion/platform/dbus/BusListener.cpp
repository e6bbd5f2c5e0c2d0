#include "platform/dbus/BusListener.h"

#include <poll.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace vexo {

struct BusListener::Connection {
  explicit Connection(EventLoop& loop) : loop(loop) {}
  ~Connection() {
    watch.reset();  // before the descriptor goes with the bus
    if (timer != 0) loop.cancel(timer);
    // Nothing left to say on the way out: no flush, which could wait.
    sd_bus_close_unref(bus);
  }

  EventLoop& loop;
  sd_bus* bus = nullptr;
  FdWatch watch;
  int watchedFd = -1;
  std::uint32_t watchedEvents = 0;
  TimerId timer = 0;
};

namespace {

int dispatch(sd_bus_message* message, void* handler, sd_bus_error* /*error*/) {
  (*static_cast<BusListener::Handler*>(handler))(message);
  return 0;
}

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

BusListener::BusListener(Bus bus, std::string name, Setup setup) : queue_(std::move(name)) {
  queue_.post([this, bus, setup = std::move(setup)] { connect(bus, setup); });
}

BusListener::~BusListener() {
  queue_.sync([this] { connection_.reset(); });
}

void BusListener::connect(Bus bus, const Setup& setup) {
  auto connection = std::make_unique<Connection>(queue_.loop());
  // Connecting to a local socket does not wait; the greeting and the
  // authentication go on in pump().
  const int rc = bus == Bus::system ? sd_bus_open_system(&connection->bus) : sd_bus_open_user(&connection->bus);
  if (rc < 0) return;  // no such bus: nothing to follow
  connection_ = std::move(connection);
  setup(*this);
  pump();
}

void BusListener::addMatch(const std::string& rule, Handler handler) {
  if (!connection_) return;
  Handler& stored = handlers_.emplace_back(std::move(handler));
  // A floating slot: the match lives as long as the connection.
  if (sd_bus_add_match_async(connection_->bus, nullptr, rule.c_str(), dispatch, nullptr, &stored) < 0) {
    handlers_.pop_back();
  }
}

void BusListener::call(const char* destination, const char* path, const char* interface, const char* member,
                       const std::vector<std::string>& arguments, Reply reply) {
  if (!connection_) return;
  sd_bus* bus = connection_->bus;
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(bus, &message, destination, path, interface, member) < 0) return;
  bool built = sd_bus_message_set_auto_start(message, 0) >= 0;
  for (const std::string& argument : arguments) {
    built = built && sd_bus_message_append(message, "s", argument.c_str()) >= 0;
  }
  // The reply's home in replies_, found again from the callback's data.
  replies_.push_back(std::move(reply));
  auto place = std::prev(replies_.end());
  static const auto answered = [](sd_bus_message* answer, void* data, sd_bus_error* /*error*/) -> int {
    auto* stored = static_cast<Reply*>(data);
    Reply done = std::move(*stored);
    *stored = nullptr;  // erased below by whoever owns the list
    done(sd_bus_message_is_method_error(answer, nullptr) ? nullptr : answer);
    return 0;
  };
  if (!built || sd_bus_call_async(bus, nullptr, message, answered, &*place, 0) < 0) replies_.erase(place);
  sd_bus_message_unref(message);
  // Answered calls leave empty places; drop them whenever a new one goes out.
  replies_.remove_if([](const Reply& waiting) { return !waiting; });
}

void BusListener::pump() {
  Connection* connection = connection_.get();
  if (connection == nullptr) return;
  int rc = 0;
  while ((rc = sd_bus_process(connection->bus, nullptr)) > 0) {
  }
  if (rc < 0) {
    // The bus went away: nothing more will arrive.
    connection->watch.reset();
    return;
  }
  const int events = sd_bus_get_events(connection->bus);
  const int fd = sd_bus_get_fd(connection->bus);
  const std::uint32_t wanted = (events > 0 && (events & POLLIN) ? EPOLLIN : 0u) |
                               (events > 0 && (events & POLLOUT) ? EPOLLOUT : 0u);
  if (fd != connection->watchedFd || wanted != connection->watchedEvents) {
    connection->watch.reset();
    connection->watchedFd = -1;
    connection->watchedEvents = 0;
    if (fd >= 0 && wanted != 0) {
      connection->watch = connection->loop.watchFd(fd, wanted, [this](std::uint32_t) { pump(); });
      connection->watchedFd = fd;
      connection->watchedEvents = wanted;
    }
  }
  // A call's time-out, or work sd-bus wants to do soon.
  if (connection->timer != 0) connection->loop.cancel(std::exchange(connection->timer, 0));
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(connection->bus, &until) >= 0 && until != UINT64_MAX) {
    const std::uint64_t now = monotonicMicroseconds();
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::microseconds(until > now ? until - now : 0));
    connection->timer = queue_.postAfter(delay, [this] {
      if (connection_) connection_->timer = 0;
      pump();
    });
  }
}

}  // namespace vexo

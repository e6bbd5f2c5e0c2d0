#include "platform/dbus/BusListener.h"

#include <sys/epoll.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <system_error>
#include <utility>

namespace vexo {

struct BusListener::Connection {
  sd_bus* bus = nullptr;
  FdWatch watch;
  ~Connection() {
    watch.reset();  // before the descriptor goes with the bus
    sd_bus_flush_close_unref(bus);
  }
};

namespace {

constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;

void throwIfFailed(int rc, const char* what) {
  if (rc < 0) throw std::system_error(-rc, std::system_category(), what);
}

int dispatch(sd_bus_message* message, void* handler, sd_bus_error* /*error*/) {
  (*static_cast<BusListener::Handler*>(handler))(message);
  return 0;
}

}  // namespace

BusListener::BusListener(Bus bus, std::string name) : queue_(std::move(name)) {
  queue_.sync([this, bus] {
    auto connection = std::make_unique<Connection>();
    const int rc = bus == Bus::system ? sd_bus_open_system(&connection->bus) : sd_bus_open_user(&connection->bus);
    throwIfFailed(rc, "cannot connect to the D-Bus bus");
    // The caller waits for setting up: a hung peer must not hold it long.
    sd_bus_set_method_call_timeout(connection->bus, kCallTimeoutMicroseconds);
    // Signals only arrive: readable is all the loop waits for. Writes are
    // the blocking calls made on this thread, which flush themselves.
    connection->watch = queue_.loop().watchFd(sd_bus_get_fd(connection->bus), EPOLLIN,
                                              [this](std::uint32_t) { process(); });
    connection_ = std::move(connection);
  });
}

BusListener::~BusListener() {
  queue_.sync([this] { connection_.reset(); });
}

void BusListener::run(const std::function<void(sd_bus* bus)>& task) {
  queue_.sync([this, &task] {
    task(connection_->bus);
    // A blocking call may have read signals that no readable socket will
    // announce again.
    process();
  });
}

void BusListener::addMatch(sd_bus* bus, const std::string& rule, Handler handler) {
  Handler& stored = handlers_.emplace_back(std::move(handler));
  // A floating slot: the match lives as long as the connection.
  const int rc = sd_bus_add_match(bus, nullptr, rule.c_str(), dispatch, &stored);
  if (rc < 0) handlers_.pop_back();
  throwIfFailed(rc, "cannot follow D-Bus signals");
}

void BusListener::process() {
  if (!connection_) return;
  int rc = 0;
  while ((rc = sd_bus_process(connection_->bus, nullptr)) > 0) {
  }
  // The bus went away: nothing more will arrive.
  if (rc < 0) connection_->watch.reset();
}

}  // namespace vexo

// Following D-Bus signals: a bus connection on a thread of its own, which
// hands each matching message to a handler there.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "support/SerialQueue.h"

struct sd_bus;
struct sd_bus_message;

namespace vexo {

// Threads: construction, run() and destruction on any one thread other
// than the listener's; handlers and the tasks given to run() on the
// listener's thread, where the connection lives (sd-bus objects are not
// thread-safe).
class BusListener {
 public:
  enum class Bus { system, session };
  using Handler = std::function<void(sd_bus_message* message)>;

  // Connects to `bus` on a new thread named `name`. Throws
  // std::system_error when the bus cannot be reached.
  BusListener(Bus bus, std::string name);
  // Closes the connection on its thread: no handler runs after.
  ~BusListener();
  BusListener(const BusListener&) = delete;
  BusListener& operator=(const BusListener&) = delete;

  // Runs `task` on the listener's thread with the connection, waits for it
  // and rethrows what it throws.
  void run(const std::function<void(sd_bus* bus)>& task);

  // Listener's thread only (inside run): calls `handler` with every message
  // that matches `rule` (D-Bus match rule syntax) until the listener ends.
  // Blocks until the bus accepted the rule. Throws std::system_error.
  void addMatch(sd_bus* bus, const std::string& rule, Handler handler);

 private:
  struct Connection;
  void process();

  std::unique_ptr<Connection> connection_;  // used on the queue only
  std::list<Handler> handlers_;             // stable addresses for sd-bus
  SerialQueue queue_;                       // destroyed first: no task after
};

}  // namespace vexo

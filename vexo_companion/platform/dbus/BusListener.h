// Following D-Bus signals: a bus connection on a thread of its own, which
// hands each matching message to a handler there. Nothing waits on the bus:
// connecting, the set-up's questions and the match rules all go out
// without blocking, and their answers come back as callbacks on the
// listener's thread.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "support/SerialQueue.h"
#include "support/TimerId.h"

struct sd_bus;
struct sd_bus_message;

namespace vexo {

// Threads: construction and destruction on any thread other than the
// listener's; everything else (the set-up, handlers, replies, addMatch and
// call) on the listener's thread, where the connection lives (sd-bus
// objects are not thread-safe).
class BusListener {
 public:
  enum class Bus { system, session };
  using Handler = std::function<void(sd_bus_message* message)>;
  // A method's reply, or null when the call failed (an error reply, a
  // time-out, a lost connection).
  using Reply = std::function<void(sd_bus_message* reply)>;
  // Runs on the listener's thread once the connection is made (never when
  // it cannot be).
  using Setup = std::function<void(BusListener& listener)>;

  // Starts the listener's thread and returns at once; connecting to `bus`
  // and then `setup` happen on the thread named `name`. Throws
  // std::system_error only when the thread cannot be started.
  BusListener(Bus bus, std::string name, Setup setup);
  // Closes the connection on its thread: no handler or reply runs after.
  // Waits only for the listener's thread, which never waits on the bus.
  ~BusListener();
  BusListener(const BusListener&) = delete;
  BusListener& operator=(const BusListener&) = delete;

  // Listener's thread only: calls `handler` with every message that
  // matches `rule` (D-Bus match rule syntax) until the listener ends. The
  // rule reaches the bus without waiting; a bus that refuses it is not
  // told back (nothing matches then).
  void addMatch(const std::string& rule, Handler handler);

  // Listener's thread only: calls `member` of `interface` at `path` of
  // `destination` with the string arguments `arguments` (none, one or
  // two), and `reply` with the answer, within the bus's default time-out.
  // Never starts a service (no D-Bus activation).
  void call(const char* destination, const char* path, const char* interface, const char* member,
            const std::vector<std::string>& arguments, Reply reply);

 private:
  struct Connection;
  void connect(Bus bus, const Setup& setup);
  // Lets sd-bus read, write and dispatch what it can now, then watches the
  // connection for what it waits for next.
  void pump();

  std::unique_ptr<Connection> connection_;  // the listener's thread only
  std::list<Handler> handlers_;             // stable addresses for sd-bus
  std::list<Reply> replies_;                // likewise, while a call is out
  SerialQueue queue_;                       // destroyed first: no task after
};

}  // namespace vexo

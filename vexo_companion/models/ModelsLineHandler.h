// What answers the request lines of the models socket.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

namespace vexo {

// The models server hands each request line to a handler and writes back
// whatever the handler answers. The server asks for one line per connection
// at a time, so replies on a connection keep the order of its requests.
class ModelsLineHandler {
 public:
  // Takes the reply text without its LF. Any thread, at most one call;
  // later calls are ignored. A reply that reaches a closed connection is
  // dropped.
  using Reply = std::function<void(std::string reply)>;

  virtual ~ModelsLineHandler() = default;

  // Answers `line` (one request, without its LF, valid UTF-8, at most
  // 16384 bytes) by calling `reply` once, before returning or later from
  // any thread. Called on the server's queue, so it must not block for long:
  // slow work belongs on the handler's own thread. `clientGone` is
  // requested once the connection has closed; queued work may then be
  // skipped (the reply would be dropped anyway). A handler that never calls
  // `reply` stalls its connection until the client gives up. An exception
  // thrown here closes the connection.
  virtual void handle(std::string line, std::stop_token clientGone, Reply reply) = 0;
};

}  // namespace vexo

// One client of the models socket: cuts its bytes into request lines, hands
// them to the line handler one at a time and writes the replies back in
// order. Private to VexoModelsServer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "models/ModelsLineHandler.h"
#include "support/EventLoop.h"
#include "support/SerialQueue.h"
#include "support/UniqueFd.h"

namespace vexo {

class ModelsConnection;

// Carries replies from the handler's threads back to the server's queue,
// and stops carrying them once the server is gone. Thread-safe.
class ModelsReplyRoute {
 public:
  explicit ModelsReplyRoute(SerialQueue& queue) : queue_(&queue) {}

  void deliver(const std::weak_ptr<ModelsConnection>& connection, std::uint64_t request,
               std::string reply);
  // After this, replies are dropped. Call before the queue goes away.
  void detach();

 private:
  std::mutex mutex_;
  SerialQueue* queue_;  // guarded by mutex_; null once detached
};

// Everything runs on the server's queue except the handler's reply, which
// goes through the route. Owned by the server's client table; the watch
// and every task hold it weakly.
class ModelsConnection : public std::enable_shared_from_this<ModelsConnection> {
 public:
  // Framing limits, in bytes, LF not counted.
  static constexpr std::size_t kMaxLineBytes = 16384;
  // Everything received and not yet cut into lines, checked after every read.
  static constexpr std::size_t kMaxBufferedBytes = 65536;

  ModelsConnection(UniqueFd fd, EventLoop& loop, std::shared_ptr<ModelsLineHandler> handler,
                   std::shared_ptr<ModelsReplyRoute> route,
                   std::function<void(ModelsConnection*)> onClose);
  ModelsConnection(const ModelsConnection&) = delete;
  ModelsConnection& operator=(const ModelsConnection&) = delete;

  // Starts watching the socket. Throws std::system_error from the loop.
  void start();
  // Closes the socket, drops queued lines, tells the handler the client is
  // gone and calls onClose. Once; later calls do nothing.
  void close();

  // The handler's reply to request number `request`, on the queue.
  void finish(std::uint64_t request, std::string reply);
  // True while the handler is inside handle() for this connection on the
  // queue, so its reply can be taken without a round through the queue.
  bool takesInlineReply() const { return dispatching_; }
  void keepInlineReply(std::uint64_t request, std::string reply);

 private:
  void readAvailable();
  void cutLines();
  void processNext();
  // Sends one reply; false when the connection had to close.
  bool respond(std::uint64_t request, std::string reply);

  UniqueFd fd_;
  EventLoop& loop_;
  std::shared_ptr<ModelsLineHandler> handler_;
  std::shared_ptr<ModelsReplyRoute> route_;
  std::function<void(ModelsConnection*)> onClose_;
  FdWatch watch_;
  std::string buffer_;
  std::deque<std::string> pendingLines_;
  std::stop_source clientGone_;
  std::uint64_t request_ = 0;  // number of the request with the handler
  bool processing_ = false;
  bool dispatching_ = false;
  std::optional<std::string> inlineReply_;
  bool closed_ = false;
};

}  // namespace vexo

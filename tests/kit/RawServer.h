// A bare TCP server on 127.0.0.1 for the answers a real HTTP server will not
// give: stalls, dropped connections, malformed or hand-made replies.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vexo::test {

// Waits until `fd` is ready for `events`; false once `stopping` is set or
// poll fails.
bool waitFor(int fd, short events, const std::atomic<bool>& stopping);
// Reads up to the end of the request head (the blank line); false on EOF.
bool readHead(int fd, const std::atomic<bool>& stopping, std::string* received = nullptr);
// Sends all of `data`; false once the peer is gone. Counts what was sent.
bool sendAll(int fd, std::string_view data, const std::atomic<bool>& stopping,
             std::size_t* sent = nullptr);
// Holds the connection until the client closes it or the server stops.
void holdUntilClosed(int fd, const std::atomic<bool>& stopping);
// Takes the request and never answers.
void stall(int fd, const std::atomic<bool>& stopping);

// Listens on 127.0.0.1 and hands each connection, one after another, to
// `serve` on its own thread; the connection closes when `serve` returns.
// Throws std::system_error when it cannot listen.
class RawServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Serve serve);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void run();

  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace vexo::test

#include "kit/RawServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace vexo::test {

bool waitFor(int fd, short events, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, 20);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

bool readHead(int fd, const std::atomic<bool>& stopping, std::string* received) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!waitFor(fd, POLLIN, stopping)) return false;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (received) *received = head;
  return true;
}

bool sendAll(int fd, std::string_view data, const std::atomic<bool>& stopping, std::size_t* sent) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, stopping)) return false;
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    if (sent) *sent += static_cast<std::size_t>(n);
  }
  return true;
}

void holdUntilClosed(int fd, const std::atomic<bool>& stopping) {
  char buffer[256];
  while (waitFor(fd, POLLIN, stopping)) {
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

void stall(int fd, const std::atomic<bool>& stopping) {
  if (readHead(fd, stopping)) holdUntilClosed(fd, stopping);
}

RawServer::RawServer(Serve serve) : serve_(std::move(serve)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    if (listener_ >= 0) close(listener_);
    throw std::system_error(error, std::generic_category(), "raw server");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  thread_.join();
  close(listener_);
}

void RawServer::run() {
  while (waitFor(listener_, POLLIN, stopping_)) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    serve_(fd, stopping_);
    close(fd);
  }
}

}  // namespace vexo::test

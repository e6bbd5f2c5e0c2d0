// A raw Unix-socket client for driving the models server in tests. Every
// wait is bounded, generously.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/UniqueFd.h"

namespace vexo::test {

inline constexpr std::chrono::milliseconds kGenerousWait{20000};

class TestSocketClient {
 public:
  // Connects (blocking); check connected().
  explicit TestSocketClient(const std::filesystem::path& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_.reset();
  }

  bool connected() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without its LF; nullopt at end of stream, on an error or
  // when nothing comes within `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = kGenerousWait) {
    for (;;) {
      auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (!fill(limit)) return std::nullopt;
    }
  }

  // True when the server closes (or resets) the stream within `limit`; bytes that
  // arrive before the end are collected in received().
  bool waitForEnd(std::chrono::milliseconds limit = kGenerousWait) {
    while (fill(limit)) {
    }
    return ended_;
  }

  // True when no byte is waiting right now.
  bool nothingWaiting() {
    pollfd want{fd_.get(), POLLIN, 0};
    return ::poll(&want, 1, 0) == 0 && pending_.empty();
  }

  const std::string& received() const { return pending_; }
  void shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }
  void close() { fd_.reset(); }

 private:
  // Reads what comes within `limit` into pending_. False at end of stream,
  // on an error or a timeout.
  bool fill(std::chrono::milliseconds limit) {
    pollfd want{fd_.get(), POLLIN, 0};
    int ready = ::poll(&want, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      // A server that closes with our bytes unread resets the stream.
      ended_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd fd_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace vexo::test

// An X server of the test's own: Xvfb on a free display number, reachable
// only through its local socket, with RandR and MIT-SHM as Xvfb has them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/TempDir.h"

namespace vexo::test {

// Points DISPLAY at the server for the life of the object (the previous
// value comes back after) and stops the server at the end.
class XvfbServer {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    // More server arguments ("-extension", "MIT-SHM" turns shared memory off).
    std::vector<std::string> arguments;
  };

  // Why Xvfb cannot run here (not installed), or empty when it can.
  static std::string unavailable();

  // Starts Xvfb and waits (bounded) until it takes connections. Throws
  // std::runtime_error when it does not come up.
  XvfbServer();
  explicit XvfbServer(Options options);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  // The server's process (to measure its work).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<ScopedEnv> env_;
};

}  // namespace vexo::test

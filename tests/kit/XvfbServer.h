// An X server of the test's own: Xvfb on a free display number, reachable
// only through its local sockets, with RandR and MIT-SHM as Xvfb has them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kit/TempDir.h"

namespace vexo::test {

// Points DISPLAY at the server for the life of the object (the previous
// value comes back after) and stops the server at the end.
//
// The display number is chosen here, not by Xvfb: `Xvfb -displayfd` takes
// no lock file, so other X servers on the machine (xvfb-run, a desktop)
// cannot see its display as taken, and a start that meets a server started
// outside the kit fails. The kit takes the display's lock file
// (/tmp/.X<n>-lock, the X servers' own protocol) before it starts Xvfb
// there, and moves on to the next number when the start fails for want of
// the display's sockets.
class XvfbServer {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    // More server arguments ("-extension", "MIT-SHM" turns shared memory off).
    std::vector<std::string> arguments;
    // Whether DISPLAY names the server for the object's life. Off for
    // servers started by several threads at once: the environment is the
    // process's.
    bool pointDisplay = true;
  };

  // Why Xvfb cannot run here (not installed), or empty when it can.
  static std::string unavailable();

  // Starts Xvfb and waits (bounded) until it takes connections. Throws
  // std::runtime_error, with Xvfb's output, when it does not come up.
  // Any thread; several may start servers at once. Xvfb is killed should
  // the thread that made the object end first (or the program die).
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
  // One start on display `number`, whose lock is held: true when Xvfb
  // came up there; false, with Xvfb stopped, when the display's sockets
  // were taken. Throws std::runtime_error for any other failure.
  bool startOn(int number, const Options& options, std::chrono::steady_clock::time_point deadline);

  TempDir folder_;  // Xvfb's output
  pid_t pid_ = -1;
  int number_ = -1;
  std::string display_;
  std::optional<ScopedEnv> env_;
};

}  // namespace vexo::test

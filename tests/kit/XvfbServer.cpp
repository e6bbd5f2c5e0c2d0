#include "kit/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vexo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "/usr/bin/Xvfb";
// Above the numbers desktops and CI images usually take (:0, :1, :99 is
// xvfb-run's own and is skipped like any taken one).
constexpr int kFirstDisplay = 20;
constexpr int kLastDisplay = 999;
// A start on a loaded two-core machine, many at once, takes seconds; the
// bounds leave room for that and still end a start that hangs.
constexpr auto kAttemptBound = 30s;
constexpr auto kDisplayStartBound = 90s;

std::string lockFile(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// The pid an X lock file names, or -1 when it names none.
pid_t lockOwner(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[12] = {};
  const ssize_t n = ::read(fd, text, 11);
  ::close(fd);
  if (n != 11) return -1;
  return static_cast<pid_t>(std::atol(text));
}

// Takes display `number`'s lock the way X servers do (os/utils.c): the
// owner's pid as "%10d\n" in a file made whole under another name, then
// linked in place, which fails when the lock exists. A lock whose owner is
// gone is stale and removed, as the servers themselves do. The owner is
// this process: while it runs, the number stays taken for every server
// that honours the lock.
bool takeLock(int number) {
  static std::atomic<unsigned> serial{0};
  const std::string lock = lockFile(number);
  const std::string temporary = "/tmp/.vexo-X" + std::to_string(number) + "-" +
                                std::to_string(::getpid()) + "-" + std::to_string(serial++);
  const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[16];
  std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
  const bool written = ::write(fd, text, 11) == 11;
  ::fchmod(fd, 0444);
  ::close(fd);
  bool taken = false;
  for (int tries = 0; written && !taken && tries < 2; ++tries) {
    if (::link(temporary.c_str(), lock.c_str()) == 0) {
      taken = true;
    } else if (errno == EEXIST) {
      const pid_t owner = lockOwner(lock);
      if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) break;
      ::unlink(lock.c_str());
    } else {
      break;
    }
  }
  ::unlink(temporary.c_str());
  return taken;
}

// Removes the lock unless someone else's has replaced it.
void releaseLock(int number) {
  const std::string lock = lockFile(number);
  if (lockOwner(lock) == ::getpid()) ::unlink(lock.c_str());
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What Xvfb says when the display's sockets belong to another server.
bool socketsTaken(const std::string& output) {
  for (const char* sign : {"server already running", "Cannot establish any listening sockets",
                           "Failed to establish all listening sockets", "already active"}) {
    if (output.find(sign) != std::string::npos) return true;
  }
  return false;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::string XvfbServer::unavailable() {
  if (::access(kProgram, X_OK) != 0) return "Xvfb is not installed (Debian package xvfb)";
  return {};
}

XvfbServer::XvfbServer() : XvfbServer(Options{}) {}

XvfbServer::XvfbServer(Options options) {
  const auto deadline = Clock::now() + kDisplayStartBound;
  std::string tried;
  for (int number = kFirstDisplay; number <= kLastDisplay && Clock::now() < deadline; ++number) {
    if (!takeLock(number)) continue;
    bool started = false;
    try {
      started = startOn(number, options, deadline);
    } catch (...) {
      releaseLock(number);
      throw;
    }
    if (started) {
      number_ = number;
      display_ = ":" + std::to_string(number);
      if (options.pointDisplay) env_.emplace("DISPLAY", display_);
      return;
    }
    releaseLock(number);
    tried += " :" + std::to_string(number);
  }
  throw std::runtime_error("Xvfb did not come up: no display was free (taken:" + tried + ")");
}

bool XvfbServer::startOn(int number, const Options& options, Clock::time_point deadline) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string output = (folder_ / "xvfb.log").string();
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // No GLX: nothing here draws with OpenGL, and loading Mesa is half of a
  // start's work, which many starts at once on two cores feel.
  std::vector<std::string> arguments = {"Xvfb",  ":" + std::to_string(number),
                                        "-displayfd", "3",
                                        "-nolisten", "tcp",
                                        "-noreset", "-extension", "GLX",
                                        "-screen", "0", screen};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = log < 0 || null < 0 ? -1 : ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. Xvfb goes with the test
    // program should it die first: a server left behind would hold its
    // display for good.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    // Xvfb writes the display number to descriptor 3 once it takes
    // connections; with the number given, that is all -displayfd does here.
    if (pipeFds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(pipeFds[1], 3);
    }
    ::execve(kProgram, argv.data(), environ);
    ::_exit(127);
  }
  if (log >= 0) ::close(log);
  if (null >= 0) ::close(null);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }

  // The line ends the wait; so does the end of the pipe (Xvfb exited) and
  // the bound (Xvfb hangs).
  std::string line;
  bool ended = false;
  const auto attemptEnd = std::min(deadline, Clock::now() + kAttemptBound);
  while (!ended && Clock::now() < attemptEnd) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = ::read(pipeFds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') ended = true;
    if (n == 1 && c != '\n') line += c;
  }
  ::close(pipeFds[0]);
  if (ended && line == std::to_string(number)) {
    pid_ = pid;
    return true;
  }
  stop(pid);
  const std::string said = readText(output);
  if (ended && socketsTaken(said)) return false;
  throw std::runtime_error("Xvfb did not come up on :" + std::to_string(number) +
                           (ended ? "" : " (no answer within the bound)") + "; it said:\n" + said);
}

XvfbServer::~XvfbServer() {
  env_.reset();
  if (pid_ > 0) stop(pid_);
  if (number_ >= 0) releaseLock(number_);
}

}  // namespace vexo::test

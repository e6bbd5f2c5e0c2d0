#include "kit/PrivateSessionBus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

// The first line written to `fd`, or what came before its end or the bound.
std::string readLine(int fd, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() { start("--session"); }

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& serviceFolder) {
  std::filesystem::path config = configDir_.write(
      "session.conf",
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:tmpdir=" + configDir_.path().string() + "</listen>\n"
      "  <servicedir>" + serviceFolder.string() + "</servicedir>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n");
  start("--config-file=" + config.string());
}

void PrivateSessionBus::start(const std::string& configOption) {
  std::string option = configOption;
  // Close-on-exec: a process another thread starts meanwhile must not keep
  // the pipe open, or a daemon that dies before it prints would leave the
  // read below waiting for an end that never comes.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string log = (configDir_ / "dbus-daemon.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string printFd = "--print-address=1";
  char* argv[] = {const_cast<char*>("dbus-daemon"), option.data(),
                  const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                  printFd.data(), nullptr};
  int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start dbus-daemon");
  }
  address_ = readLine(pipeFds[0], 30s);
  ::close(pipeFds[0]);
  if (address_.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("dbus-daemon printed no address: " + readAll(log));
  }
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
  env_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::uint64_t sessionBusConnectionCount() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) throw std::runtime_error("cannot reach the session bus");
  const char* name = nullptr;
  const int rc = sd_bus_get_unique_name(bus, &name);
  std::string unique = rc >= 0 && name != nullptr ? name : "";
  sd_bus_flush_close_unref(bus);
  const std::size_t dot = unique.rfind('.');
  if (dot == std::string::npos) throw std::runtime_error("the session bus gave no unique name");
  return std::stoull(unique.substr(dot + 1));
}

FakeFcitx5::FakeFcitx5(std::string currentInputMethod, bool answer)
    : current_(std::move(currentInputMethod)), answer_(answer) {
  thread_ = std::thread([this] { serve(); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (!ready_) {
    stop_ = true;
    thread_.join();
    throw std::runtime_error("fake Fcitx5 did not come up");
  }
}

FakeFcitx5::~FakeFcitx5() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> FakeFcitx5::setConfigCalls() {
  std::lock_guard lock(mutex_);
  return setConfig_;
}

bool FakeFcitx5::waitForSetConfigCalls(std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (setConfigCalls().size() >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

int FakeFcitx5::currentInputMethodCalls() { return currentCalls_; }

void FakeFcitx5::serve() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return;
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("CurrentInputMethod", "", "s",
                    [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
                      auto* self = static_cast<FakeFcitx5*>(data);
                      ++self->currentCalls_;
                      return sd_bus_reply_method_return(m, "s", self->current_.c_str());
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetConfig", "sv", "",
                    [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
                      auto* self = static_cast<FakeFcitx5*>(data);
                      const char* uri = nullptr;
                      if (sd_bus_message_read(m, "s", &uri) < 0) return -EINVAL;
                      {
                        std::lock_guard lock(self->mutex_);
                        self->setConfig_.emplace_back(uri);
                      }
                      return sd_bus_reply_method_return(m, "");
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_object_vtable(bus, &slot, "/controller", "org.fcitx.Fcitx.Controller1", vtable,
                               this) < 0 ||
      sd_bus_request_name(bus, "org.fcitx.Fcitx5", 0) < 0) {
    sd_bus_flush_close_unref(bus);
    return;
  }
  ready_ = true;
  while (!stop_) {
    if (answer_) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
    }
    sd_bus_wait(bus, 20'000);
    if (!answer_) std::this_thread::sleep_for(20ms);
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

SilentSessionBus::SilentSessionBus() {
  const std::filesystem::path socketPath = dir_ / "bus";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cannot listen for the silent bus");
  }
  thread_ = std::thread([this] { serve(); });
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
}

SilentSessionBus::~SilentSessionBus() {
  env_.reset();
  resumed_ = true;
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void SilentSessionBus::serve() {
  struct Peer {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
  };
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Hello", "", "s",
                    [](sd_bus_message* m, void*, sd_bus_error*) -> int {
                      return sd_bus_reply_method_return(m, "s", ":1.1");
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetNameOwner", "s", "s",
                    [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
                      const int rc = sd_bus_reply_method_return(m, "s", ":1.2");
                      // Silent once the answer has gone out (below).
                      *static_cast<bool*>(data) = true;
                      return rc;
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetConnectionUnixProcessID", "s", "u",
                    [](sd_bus_message* m, void*, sd_bus_error*) -> int {
                      return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(::getpid()));
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  bool answeredOwner = false;
  std::vector<Peer> peers;
  while (!stop_) {
    if (silent_ && !resumed_) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    silent_ = false;
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
      Peer peer;
      sd_id128_t id;
      if (sd_bus_new(&peer.bus) < 0) {
        ::close(fd);
        continue;
      }
      sd_id128_randomize(&id);
      if (sd_bus_set_fd(peer.bus, fd, fd) < 0 || sd_bus_set_server(peer.bus, 1, id) < 0 ||
          sd_bus_add_object_vtable(peer.bus, &peer.slot, "/org/freedesktop/DBus", "org.freedesktop.DBus", vtable,
                                   &answeredOwner) < 0 ||
          sd_bus_start(peer.bus) < 0) {
        sd_bus_flush_close_unref(peer.bus);
        continue;
      }
      peers.push_back(peer);
    }
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (Peer& peer : peers) {
      while (sd_bus_process(peer.bus, nullptr) > 0) {
      }
      if (answeredOwner) {
        // The answer reaches the client; nothing is read after it.
        sd_bus_flush(peer.bus);
        answeredOwner = false;
        if (!resumed_) silent_ = true;
      }
      const int events = sd_bus_get_events(peer.bus);
      if (events > 0) watched.push_back({sd_bus_get_fd(peer.bus), static_cast<short>(events), 0});
    }
    if (silent_) continue;
    ::poll(watched.data(), watched.size(), 20);
  }
  for (Peer& peer : peers) {
    sd_bus_slot_unref(peer.slot);
    sd_bus_close_unref(peer.bus);
  }
}

}  // namespace vexo::test

#include "kit/KeyringDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vexo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSecretsName = "org.freedesktop.secrets";

struct Bus {
  Bus() {
    if (sd_bus_open_user(&bus) < 0) throw std::runtime_error("cannot connect to the session bus");
  }
  ~Bus() { sd_bus_flush_close_unref(bus); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  sd_bus* bus = nullptr;
};

bool hasOwner(sd_bus* bus, const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                             name.c_str());
  if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (r < 0) throw std::runtime_error("NameHasOwner failed");
  return owned != 0;
}

// The environment of the test process with the daemon's folders in `home`
// and no display, so nothing it does can reach the user's desktop.
std::vector<std::string> daemonEnvironment(const fs::path& home) {
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"HOME", home.string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
  };
  const std::vector<std::string> dropped = {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    for (const auto& key : dropped) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

std::string readLog(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool sessionBusNameHasOwner(const std::string& name) {
  Bus bus;
  return hasOwner(bus.bus, name);
}

std::unique_ptr<KeyringDaemon> KeyringDaemon::start(const fs::path& home,
                                                    const std::optional<std::string>& password,
                                                    std::string& whyNot) {
  for (const char* folder : {"run", ".local/share", ".config", ".cache"}) {
    fs::create_directories(home / folder);
  }
  // The daemon puts its control socket here and insists on a private folder.
  ::chmod((home / "run").c_str(), 0700);
  const fs::path log = home / "gnome-keyring.log";

  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (password) args.emplace_back("--unlock");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = daemonEnvironment(home);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  if (rc != 0) {
    ::close(input[1]);
    whyNot = std::string("gnome-keyring-daemon cannot be started: ") + std::strerror(rc);
    return nullptr;
  }
  // With --unlock the daemon reads the password up to the end of its input.
  if (password) {
    ssize_t written = ::write(input[1], password->data(), password->size());
    (void)written;
  }
  ::close(input[1]);
  std::unique_ptr<KeyringDaemon> daemon(new KeyringDaemon(pid));

  Bus bus;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!hasOwner(bus.bus, kSecretsName)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      daemon->pid_ = -1;
      whyNot = "gnome-keyring-daemon exited at start (status " + std::to_string(status) +
               "): " + readLog(log);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("gnome-keyring-daemon runs but never took " +
                               std::string(kSecretsName) + ": " + readLog(log));
    }
    std::this_thread::sleep_for(5ms);
  }
  return daemon;
}

KeyringDaemon::~KeyringDaemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The bus releases the name once it has seen the connection close.
  try {
    Bus bus;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (hasOwner(bus.bus, kSecretsName) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  } catch (const std::exception&) {
    // No bus left to ask.
  }
}

}  // namespace vexo::test

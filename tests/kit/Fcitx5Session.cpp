#include "kit/Fcitx5Session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "kit/KeyringDaemon.h"
#include "platform/InputMethodBundle.h"
#include "yaml/YamlDecode.h"
#include "yaml/YamlReader.h"

extern char** environ;

namespace vexo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kFcitx5 = "/usr/bin/fcitx5";
constexpr const char* kService = "org.fcitx.Fcitx5";
constexpr const char* kControllerPath = "/controller";
constexpr const char* kControllerInterface = "org.fcitx.Fcitx.Controller1";
constexpr const char* kInputMethodPath = "/org/freedesktop/portal/inputmethod";
constexpr const char* kInputMethodInterface = "org.fcitx.Fcitx.InputMethod1";
constexpr const char* kInputContextInterface = "org.fcitx.Fcitx.InputContext1";
// fcitx::CapabilityFlag::ClientSideInputPanel: without it Fcitx5 hands the
// candidates to a panel of its own instead of signalling them to us.
constexpr std::uint64_t kClientSideInputPanel = 1ull << 39;
constexpr unsigned kEscape = 0xff1b;  // X keysym; printable ASCII is its own keysym

// The first deploy compiles a large table of luna_pinyin's reverse lookup
// (about a second here); the bound leaves room for a loaded machine.
constexpr auto kStartBound = 60s;
// A deploy request is answered only after the deploy under way has ended.
constexpr auto kCallTimeout = 60s;
constexpr auto kPoll = 5ms;

const char* const kProfile =
    "[Groups/0]\n"
    "Name=Default\n"
    "Default Layout=us\n"
    "DefaultIM=rime\n"
    "\n"
    "[Groups/0/Items/0]\n"
    "Name=keyboard-us\n"
    "Layout=\n"
    "\n"
    "[Groups/0/Items/1]\n"
    "Name=rime\n"
    "Layout=\n"
    "\n"
    "[GroupOrder]\n"
    "0=Default\n";

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

std::optional<std::string> readIfPresent(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A setting librime keeps in the Rime folder's installation.yaml.
std::optional<std::string> installationSetting(const fs::path& rimeFolder, std::string_view key) {
  std::optional<YamlNode> root = readYAMLNode(rimeFolder / "installation.yaml");
  if (!root) return std::nullopt;
  return yaml::decodeChild<std::string>(*root, key);
}

// Calls `member` and returns the reply; throws std::runtime_error naming
// the error Fcitx5 or the bus answered.
Message call(sd_bus* bus, const char* path, const char* interface, const char* member,
             const std::function<int(sd_bus_message*)>& append = {}) {
  sd_bus_message* request = nullptr;
  int rc = sd_bus_message_new_method_call(bus, &request, kService, path, interface, member);
  Message owned(request);
  if (rc >= 0 && append) rc = append(request);
  if (rc < 0) {
    throw std::runtime_error(std::string(member) + ": " + std::system_category().message(-rc));
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count();
  rc = sd_bus_call(bus, request, static_cast<std::uint64_t>(usec), &error, &reply);
  Message ownedReply(reply);
  if (rc < 0) {
    std::string what = std::string(member) + ": " +
                       (error.name ? error.name : std::system_category().message(-rc)) + " " +
                       (error.message ? error.message : "");
    sd_bus_error_free(&error);
    throw std::runtime_error(what);
  }
  return ownedReply;
}

}  // namespace

std::string Fcitx5Session::unavailable() {
  if (::access(kFcitx5, X_OK) != 0) {
    return std::string(kFcitx5) + " is missing: install fcitx5 (scripts/install-deps)";
  }
  if (!InputMethodBundle::find()) {
    return "Fcitx5's Rime addon is missing: install fcitx5-rime (scripts/install-deps)";
  }
  return {};
}

Fcitx5Session::Fcitx5Session(Options options) {
  const std::vector<std::pair<std::string, fs::path>> folders = {
      {"HOME", home_.path()},
      {"XDG_CONFIG_HOME", home_ / ".config"},
      {"XDG_DATA_HOME", home_ / ".local/share"},
      {"XDG_CACHE_HOME", home_ / ".cache"},
      {"XDG_STATE_HOME", home_ / ".local/state"},
      {"XDG_RUNTIME_DIR", home_ / "run"},
  };
  for (const auto& [name, folder] : folders) {
    fs::create_directories(folder);
    env_.push_back(std::make_unique<ScopedEnv>(name, folder.string()));
  }
  // Fcitx5 insists on a private runtime folder.
  fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(home_ / "tmp");
  bus_.emplace();

  writeSettings(options);
  if (sd_bus_open_user(&client_.bus) < 0) fail("cannot connect to the private bus");
  spawn();
  waitForName();
  createInputContext();
  waitForRime();
}

Fcitx5Session::~Fcitx5Session() {
  if (child_.pid > 0 && client_.bus != nullptr) {
    try {
      call(client_.bus, kControllerPath, kControllerInterface, "Exit");
    } catch (const std::exception&) {
      // It may be gone before it answers; the wait below tells.
    }
  }
  child_.stop(10s);
}

void Fcitx5Session::writeSettings(const Options& options) {
  home_.write(".config/fcitx5/profile", kProfile);
  const fs::path schemaList = home_.write(".local/share/fcitx5/rime/default.custom.yaml",
                                         "patch:\n  schema_list:\n    - schema: luna_pinyin_simp\n");
  // librime tells a changed source by its modification time in whole
  // seconds: a test that rewrites this list within the second Fcitx5
  // started in (a quick start on an idle machine) would deploy the old
  // list again. Dated an hour back, every rewrite is a change.
  fs::last_write_time(schemaList, fs::file_time_type::clock::now() - 1h);
  // librime 1.8.5 creates its build folder from two threads at the first
  // deploy inside Fcitx5; the loser fails the whole deploy ("error creating
  // directory", then "schema list not defined"). Under load that happens.
  fs::create_directories(home_ / ".local/share/fcitx5/rime/build");
  if (options.installationId) {
    home_.write(".local/share/fcitx5/rime/installation.yaml",
                "installation_id: \"" + *options.installationId + "\"\n");
  }
}

void Fcitx5Session::spawn() {
  // Only Fcitx5 gets these: librime logs to its output instead of files in
  // /tmp, and no display of the desktop the tests may run in is reachable.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "TMPDIR" ||
        name.starts_with("GLOG_")) {
      continue;
    }
    env.emplace_back(text);
  }
  env.push_back("TMPDIR=" + (home_ / "tmp").string());
  env.push_back("GLOG_logtostderr=1");
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {kFcitx5, "--disable=all",
                                   "--enable=dbus,dbusfrontend,rime,keyboard"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string logFile = (home_ / "fcitx5.log").string();
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || input < 0) {
    const int saved = errno;
    if (log >= 0) ::close(log);
    if (input >= 0) ::close(input);
    throw std::system_error(saved, std::generic_category(), "open " + logFile);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. Fcitx5 goes with the test
    // program should it die first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(input, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execve(kFcitx5, argv.data(), envp.data());
    ::_exit(127);
  }
  const int saved = errno;
  ::close(log);
  ::close(input);
  if (pid < 0) throw std::system_error(saved, std::generic_category(), "fork");
  child_.pid = pid;
}

void Fcitx5Session::waitForName() {
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!sessionBusNameHasOwner(kService)) {
    int status = 0;
    if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
      child_.pid = -1;
      fail("exited at start (status " + std::to_string(status) + ")");
    }
    if (std::chrono::steady_clock::now() > deadline) fail(std::string("never took ") + kService);
    std::this_thread::sleep_for(kPoll);
  }
}

void Fcitx5Session::createInputContext() {
  // The bus name may come before the front end's object is in place.
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  Message reply;
  for (;;) {
    try {
      reply = call(client_.bus, kInputMethodPath, kInputMethodInterface, "CreateInputContext",
                   [](sd_bus_message* m) {
                     return sd_bus_message_append(m, "a(ss)", 1, "program", "vexo-tests");
                   });
      break;
    } catch (const std::runtime_error& error) {
      if (std::chrono::steady_clock::now() > deadline) fail(error.what());
    }
    std::this_thread::sleep_for(kPoll);
  }
  const char* path = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr) {
    fail("CreateInputContext answered no path");
  }
  inputContext_ = path;
  // Fcitx5 sends the context's signals to its creator only, so they arrive
  // without a match rule; a filter sees them all.
  if (sd_bus_add_filter(
          client_.bus, &client_.filter,
          [](sd_bus_message* message, void* self, sd_bus_error*) -> int {
            static_cast<Fcitx5Session*>(self)->received(message);
            return 0;
          },
          this) < 0) {
    fail("cannot add a message filter");
  }
  call(client_.bus, inputContext_.c_str(), kInputContextInterface, "SetCapability",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "t", kClientSideInputPanel); });
  call(client_.bus, inputContext_.c_str(), kInputContextInterface, "FocusIn");
  // A new context starts with the group's first input method (the
  // keyboard). SetCurrentIM acts on the focused context and loads the Rime
  // addon, which Fcitx5 loads only on demand.
  setInputMethod("rime");
}

void Fcitx5Session::received(sd_bus_message* message) {
  const char* path = sd_bus_message_get_path(message);
  if (path == nullptr || inputContext_ != path) return;
  if (sd_bus_message_is_signal(message, kInputContextInterface, "CommitString") > 0) {
    const char* text = nullptr;
    if (sd_bus_message_read(message, "s", &text) >= 0 && text != nullptr) committed_ += text;
  } else if (sd_bus_message_is_signal(message, kInputContextInterface, "UpdateClientSideUI") > 0) {
    // preedit, its cursor, upper and lower aux texts, then (label, text)
    // for each candidate of the page.
    std::vector<std::string> shown;
    if (sd_bus_message_skip(message, "a(si)ia(si)a(si)") < 0 ||
        sd_bus_message_enter_container(message, 'a', "(ss)") < 0) {
      return;
    }
    const char* label = nullptr;
    const char* text = nullptr;
    while (sd_bus_message_read(message, "(ss)", &label, &text) > 0) shown.emplace_back(text);
    shownCandidates_ = std::move(shown);
  }
}

bool Fcitx5Session::press(unsigned keysym, unsigned releaseState) {
  bool taken = false;
  for (const bool release : {false, true}) {
    Message reply =
        call(client_.bus, inputContext_.c_str(), kInputContextInterface, "ProcessKeyEvent",
             [&](sd_bus_message* m) {
               return sd_bus_message_append(m, "uuubu", keysym, 0u, release ? releaseState : 0u,
                                            release ? 1 : 0, 0u);
             });
    int handled = 0;
    if (!release && sd_bus_message_read(reply.get(), "b", &handled) >= 0) taken = handled != 0;
  }
  // Fcitx5 sends what a key caused before it answers the key: all of it
  // is queued by now.
  while (sd_bus_process(client_.bus, nullptr) > 0) {
  }
  return taken;
}

std::string Fcitx5Session::type(std::string_view keys) {
  for (char key : keys) {
    if (key < 0x20 || key > 0x7e) {
      throw std::invalid_argument("Fcitx5Session::type takes printable ASCII keys only");
    }
  }
  committed_.clear();
  for (char key : keys) press(static_cast<unsigned char>(key));
  return std::exchange(committed_, {});
}

std::vector<std::string> Fcitx5Session::candidates(std::string_view input) {
  press(kEscape);
  shownCandidates_.clear();
  const std::string committed = type(input);
  std::vector<std::string> shown = std::exchange(shownCandidates_, {});
  press(kEscape);
  if (!committed.empty()) {
    throw std::runtime_error("typing \"" + std::string(input) + "\" committed \"" + committed +
                             "\"");
  }
  return shown;
}

void Fcitx5Session::tapModifier(unsigned keysym, unsigned mask) {
  press(keysym, mask);
  committed_.clear();
}

std::string Fcitx5Session::inputMethod() {
  Message reply = call(client_.bus, kControllerPath, kControllerInterface, "CurrentInputMethod");
  const char* name = nullptr;
  if (sd_bus_message_read(reply.get(), "s", &name) < 0 || name == nullptr) {
    throw std::runtime_error("CurrentInputMethod answered no name");
  }
  return name;
}

void Fcitx5Session::setInputMethod(const std::string& name) {
  controllerCall("SetCurrentIM",
                 [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); });
}

void Fcitx5Session::requestSync() {
  controllerCall("SetConfig", [](sd_bus_message* m) {
    return sd_bus_message_append(m, "sv", "fcitx://config/addon/rime/sync", "s", "");
  });
  waitForRime();
}

void Fcitx5Session::requestDeploy() {
  controllerCall("SetConfig", [](sd_bus_message* m) {
    return sd_bus_message_append(m, "sv", "fcitx://config/addon/rime/deploy", "s", "");
  });
  waitForRime();
}

void Fcitx5Session::waitForRime() {
  // While librime deploys or syncs it makes no session and Fcitx5 hands every
  // key back untaken; the first key Rime takes ends the wait, and Escape
  // clears what it composed.
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!press('a')) {
    int status = 0;
    if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
      child_.pid = -1;
      fail("exited (status " + std::to_string(status) + ")");
    }
    if (std::chrono::steady_clock::now() > deadline) fail("Rime never took a key");
    std::this_thread::sleep_for(kPoll);
  }
  press(kEscape);
  committed_.clear();
  shownCandidates_.clear();
}

void Fcitx5Session::controllerCall(const char* member,
                                   const std::function<int(sd_bus_message*)>& append) {
  call(client_.bus, kControllerPath, kControllerInterface, member, append);
}

fs::path Fcitx5Session::rimeFolder() const { return home_ / ".local/share/fcitx5/rime"; }

fs::path Fcitx5Session::syncFolder() const {
  std::optional<std::string> configured = installationSetting(rimeFolder(), "sync_dir");
  if (configured && !configured->empty()) return *configured;
  return rimeFolder() / "sync";
}

std::string Fcitx5Session::installationId() const {
  return installationSetting(rimeFolder(), "installation_id").value_or("");
}

std::string Fcitx5Session::log() const { return readIfPresent(home_ / "fcitx5.log").value_or(""); }

bool Fcitx5Session::waitForFile(const fs::path& file,
                                const std::function<bool(const std::string&)>& holds,
                                std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (std::optional<std::string> content = readIfPresent(file)) {
      if (!holds || holds(*content)) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void Fcitx5Session::fail(const std::string& what) const {
  constexpr std::size_t kTail = 6000;
  std::string text = log();
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  throw std::runtime_error("Fcitx5: " + what + "\n--- its log ---\n" + text);
}

Fcitx5Session::Child::~Child() {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  stop(5s);
}

void Fcitx5Session::Child::stop(std::chrono::milliseconds bound) {
  if (pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  pid = -1;
}

std::string joinedCandidates(const std::vector<std::string>& candidates) {
  std::string text;
  for (const std::string& item : candidates) text += (text.empty() ? "" : " | ") + item;
  return text;
}

Fcitx5Session::Client::~Client() {
  sd_bus_slot_unref(filter);
  sd_bus_flush_close_unref(bus);
}

}  // namespace vexo::test

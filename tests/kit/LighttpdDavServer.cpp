#include "kit/LighttpdDavServer.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kWebDavModule = "/usr/lib/lighttpd/mod_webdav.so";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("lighttpd: " + what); }

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) fail("cannot write " + path.string());
}

// lighttpd run by root would serve as root: it serves as nobody instead.
struct ServerAccount {
  uid_t uid;
  gid_t gid;
};

std::optional<ServerAccount> serverAccount() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* user = ::getpwnam("nobody");
  const group* group = ::getgrnam("nogroup");
  if (!user || !group) fail("running as root needs the user nobody and the group nogroup");
  return ServerAccount{user->pw_uid, group->gr_gid};
}

void giveToServer(const fs::path& path) {
  if (std::optional<ServerAccount> account = serverAccount()) {
    if (::chown(path.c_str(), account->uid, account->gid) != 0) {
      throw std::system_error(errno, std::generic_category(), "chown " + path.string());
    }
  }
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(error, std::generic_category(), "free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A folder of its own under $TMPDIR (or /tmp).
fs::path newRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/vexo-lighttpd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

// Starts `argv` with its output in `log`; the child goes with the test
// program should it die first.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + log.string());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execv(kLighttpd, args.data());
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

// The configuration of a server rooted at `root` on `port`.
std::string configuration(const fs::path& root, int port) {
  const std::string r = root.string();
  std::ostringstream conf;
  conf << "server.document-root = \"" << r << "/data\"\n"
       << "server.bind = \"127.0.0.1\"\n"
       << "server.port = " << port << "\n"
       << "server.pid-file = \"" << r << "/run/lighttpd.pid\"\n"
       << "server.errorlog = \"" << r << "/run/error.log\"\n"
       << "server.upload-dirs = ( \"" << r << "/upload\" )\n"
       << "server.modules = ( \"mod_webdav\", \"mod_auth\", \"mod_authn_file\" )\n"
       // Without a media type for extensionless files lighttpd sends no
       // ETag with them, and nothing could be saved conditionally.
       << "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n"
       << "webdav.activate = \"enable\"\n"
       << "webdav.is-readonly = \"disable\"\n"
       << "webdav.sqlite-db-name = \"" << r << "/lock/webdav.sqlite\"\n"
       << "auth.backend = \"plain\"\n"
       << "auth.backend.plain.userfile = \"" << r << "/users\"\n"
       << "auth.require = ( \"/\" => ( \"method\" => \"basic\", \"realm\" => \"vexo test\", "
          "\"require\" => \"valid-user\" ) )\n";
  if (serverAccount()) conf << "server.username = \"nobody\"\nserver.groupname = \"nogroup\"\n";
  return conf.str();
}

void makeFolders(const fs::path& root) {
  for (const char* folder : {"data", "lock", "run", "upload"}) fs::create_directories(root / folder);
  if (serverAccount()) {
    // The server, once it is nobody, must reach its folders: every folder
    // above them must let others pass.
    ::chmod(root.c_str(), 0755);
    for (fs::path up = root.parent_path(); up != up.root_path(); up = up.parent_path()) {
      struct stat info {};
      if (::stat(up.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
        fail(up.string() + " is closed to other users, so the server (nobody) cannot reach " +
             root.string() + "; set TMPDIR to a folder it can pass");
      }
    }
    for (const char* folder : {"data", "lock", "run", "upload"}) giveToServer(root / folder);
  }
}

}  // namespace

std::optional<std::string> LighttpdDavServer::unavailableReason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::access(kLighttpd, X_OK) != 0) {
      return std::string(kLighttpd) + " is not installed (Debian package lighttpd)";
    }
    if (!fs::exists(kWebDavModule)) {
      return std::string(kWebDavModule) + " is missing (Debian package lighttpd-mod-webdav)";
    }
    // lighttpd -tt loads every module and applies the configuration, the
    // lock database's included.
    const fs::path root = newRoot();
    std::optional<std::string> why;
    try {
      makeFolders(root);
      writeText(root / "users", "alice:x\n");
      writeText(root / "lighttpd.conf", configuration(root, freePort()));
      const pid_t pid = spawn({"lighttpd", "-tt", "-f", (root / "lighttpd.conf").string()}, root / "check.log");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "lighttpd -tt refuses the mod_webdav configuration: " + readText(root / "check.log");
      }
    } catch (const std::exception& error) {
      why = std::string("lighttpd cannot be set up here: ") + error.what();
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return why;
  }();
  return reason;
}

LighttpdDavServer::LighttpdDavServer(Options options) : options_(std::move(options)) {
  if (std::optional<std::string> reason = unavailableReason()) fail(*reason);
  root_ = newRoot();
  data_ = root_ / "data";
  try {
    makeFolders(root_);
    writeText(root_ / "users", options_.user + ":" + options_.password + "\n");
    giveToServer(root_ / "users");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      writeConfiguration();
      if (launch()) return;
    }
    fail("no free port after five attempts");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw;
  }
}

LighttpdDavServer::~LighttpdDavServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string LighttpdDavServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void LighttpdDavServer::writeFile(const fs::path& relative, const std::string& bytes) const {
  fs::path path = data_;
  for (const fs::path& part : relative.parent_path()) {
    path /= part;
    if (fs::create_directory(path)) giveToServer(path);
  }
  path /= relative.filename();
  writeText(path, bytes);
  giveToServer(path);
}

void LighttpdDavServer::writeConfiguration() const {
  writeText(root_ / "lighttpd.conf", configuration(root_, port_));
}

bool LighttpdDavServer::launch() {
  fs::remove(root_ / "run" / "error.log");
  pid_ = spawn({"lighttpd", "-D", "-f", (root_ / "lighttpd.conf").string()}, root_ / "output.log");
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string logs = readText(root_ / "output.log") + readText(root_ / "run" / "error.log");
      if (logs.find("Address already in use") != std::string::npos) return false;
      fail("exited at start:\n" + logs);
    }
    if (answers(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  stop();
  fail("did not answer within 15 s:\n" + readText(root_ / "run" / "error.log"));
}

void LighttpdDavServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

}  // namespace vexo::test

#include "kit/ApacheDavServer.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";
constexpr std::array<std::pair<const char*, const char*>, 8> kModuleFiles{{
    {"mpm_event_module", "mod_mpm_event.so"},
    {"authn_core_module", "mod_authn_core.so"},
    {"authn_file_module", "mod_authn_file.so"},
    {"authz_core_module", "mod_authz_core.so"},
    {"authz_user_module", "mod_authz_user.so"},
    {"auth_basic_module", "mod_auth_basic.so"},
    {"dav_module", "mod_dav.so"},
    {"dav_fs_module", "mod_dav_fs.so"},
}};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("apache2: " + what); }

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

// The account the server runs as when started by root: Apache refuses to
// serve as root.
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

// "{SHA}" + base64 of the password's SHA-1: an htpasswd entry Apache reads
// on every platform, made without the htpasswd tool.
std::string htpasswdEntry(const std::string& user, const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return user + ":{SHA}" + reinterpret_cast<const char*>(encoded) + "\n";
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

}  // namespace

std::optional<std::string> ApacheDavServer::unavailableReason() {
  if (::access(kApache, X_OK) != 0) {
    return std::string(kApache) + " is not installed (Debian package apache2-bin)";
  }
  for (const auto& [name, file] : kModuleFiles) {
    if (!fs::exists(fs::path(kModules) / file)) {
      return std::string("the Apache module ") + file + " is missing from " + kModules;
    }
  }
  return std::nullopt;
}

ApacheDavServer::ApacheDavServer(Options options) : options_(std::move(options)) {
  if (std::optional<std::string> reason = unavailableReason()) fail(*reason);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/vexo-apache-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  root_ = pattern;
  data_ = root_ / "data";
  try {
    fs::create_directories(data_);
    fs::create_directories(root_ / "lock");
    fs::create_directories(root_ / "run");
    writeText(root_ / "htpasswd", htpasswdEntry(options_.user, options_.password));
    if (serverAccount()) {
      // The server, once it is nobody, must reach its folders: every folder
      // above them must let others pass.
      ::chmod(root_.c_str(), 0755);
      for (fs::path up = root_.parent_path(); up != up.root_path(); up = up.parent_path()) {
        struct stat info {};
        if (::stat(up.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
          fail(up.string() + " is closed to other users, so the server (nobody) cannot reach " +
               root_.string() + "; set TMPDIR to a folder it can pass");
        }
      }
      giveToServer(data_);
      giveToServer(root_ / "lock");
      giveToServer(root_ / "htpasswd");
    }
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

ApacheDavServer::~ApacheDavServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string ApacheDavServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void ApacheDavServer::writeFile(const fs::path& relative, const std::string& bytes) const {
  fs::path path = data_;
  for (const fs::path& part : relative.parent_path()) {
    path /= part;
    if (fs::create_directory(path)) giveToServer(path);
  }
  path /= relative.filename();
  writeText(path, bytes);
  giveToServer(path);
}

void ApacheDavServer::writeConfiguration() const {
  const std::string root = root_.string();
  std::ostringstream conf;
  conf << "ServerRoot " << root << "\n"
       << "ServerName 127.0.0.1\n"
       << "Listen 127.0.0.1:" << port_ << "\n"
       << "PidFile " << root << "/run/httpd.pid\n"
       << "ErrorLog " << root << "/error.log\n"
       << "DefaultRuntimeDir " << root << "/run\n"
       << "Mutex file:" << root << "/run default\n"
       << "LogLevel warn\n";
  for (const auto& [name, file] : kModuleFiles) {
    conf << "LoadModule " << name << " " << kModules << "/" << file << "\n";
  }
  if (serverAccount()) conf << "User nobody\nGroup nogroup\n";
  conf << "DocumentRoot " << data_.string() << "\n"
       << "DavLockDB " << root << "/lock/DavLock\n"
       << (options_.strongETags ? "FileETag Digest\n" : "")
       << "<Directory " << data_.string() << ">\n"
       << "  Dav On\n"
       << "  AuthType Basic\n"
       << "  AuthName \"vexo test\"\n"
       << "  AuthUserFile " << root << "/htpasswd\n"
       << "  Require valid-user\n"
       << "</Directory>\n";
  writeText(root_ / "httpd.conf", conf.str());
}

bool ApacheDavServer::launch() {
  const std::string conf = (root_ / "httpd.conf").string();
  const std::string output = (root_ / "output.log").string();
  fs::remove(root_ / "error.log");
  int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) throw std::system_error(errno, std::generic_category(), "open " + output);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The server goes with the
    // test program should it die first.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    const char* argv[] = {"apache2", "-X", "-f", conf.c_str(), nullptr};
    ::execv(kApache, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(log);
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string logs = readText(root_ / "output.log") + readText(root_ / "error.log");
      if (logs.find("Address already in use") != std::string::npos) return false;
      fail("exited at start:\n" + logs);
    }
    if (answers(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  stop();
  fail("did not answer within 15 s:\n" + readText(root_ / "error.log"));
}

void ApacheDavServer::stop() {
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

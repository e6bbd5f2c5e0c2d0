#include "kit/DavServerProcess.h"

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

namespace fs = std::filesystem;

namespace vexo::test::dav {
namespace {

using namespace std::chrono_literals;

}  // namespace

void fail(const std::string& server, const std::string& what) { throw std::runtime_error(server + ": " + what); }

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text, const std::string& server) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) fail(server, "cannot write " + path.string());
}

std::optional<ServerAccount> serverAccount(const std::string& server) {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* user = ::getpwnam("nobody");
  const group* group = ::getgrnam("nogroup");
  if (!user || !group) fail(server, "running as root needs the user nobody and the group nogroup");
  return ServerAccount{user->pw_uid, group->gr_gid};
}

void giveToServer(const fs::path& path, const std::string& server) {
  if (std::optional<ServerAccount> account = serverAccount(server)) {
    if (::chown(path.c_str(), account->uid, account->gid) != 0) {
      throw std::system_error(errno, std::generic_category(), "chown " + path.string());
    }
  }
}

void openToServer(const fs::path& root, const std::string& server) {
  ::chmod(root.c_str(), 0755);
  for (fs::path up = root.parent_path(); up != up.root_path(); up = up.parent_path()) {
    struct stat info {};
    if (::stat(up.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
      fail(server, up.string() + " is closed to other users, so the server (nobody) cannot reach " +
                       root.string() + "; set TMPDIR to a folder it can pass");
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

fs::path newRoot(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

pid_t spawn(const char* program, const std::vector<std::string>& argv, const fs::path& log) {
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
    ::execv(program, args.data());
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

bool awaitStart(pid_t& pid, int port, const std::vector<fs::path>& logs, const std::string& server) {
  const auto allLogs = [&] {
    std::string text;
    for (const fs::path& log : logs) text += readText(log);
    return text;
  };
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      const std::string text = allLogs();
      if (text.find("Address already in use") != std::string::npos) return false;
      fail(server, "exited at start:\n" + text);
    }
    if (answers(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  stop(pid);
  fail(server, "did not answer within 15 s:\n" + readText(logs.back()));
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
}

}  // namespace vexo::test::dav

#include "models/LocalSocket.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo::localsocket {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool fillAddress(const fs::path& path, sockaddr_un& address) {
  const std::string& bytes = path.native();
  if (bytes.size() > kMaxPathBytes) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.data(), bytes.size());
  return true;
}

// True when a server accepts (or queues) connections at `address`. A full
// backlog still means someone is listening.
bool someoneListens(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) throwErrno(errno, "socket");
  int rc;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

// Clears the way for bind: removes a stale socket or any other file, but
// refuses to take over a socket that a live server still answers on.
void removeStale(const fs::path& path, const sockaddr_un& address) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;  // nothing there (or bind will say why)
  if (S_ISSOCK(info.st_mode) && someoneListens(address)) {
    throw AppError(localizedFormat("modelsServerAlreadyRunning",
                                   "Another copy of vexo-companion already serves the models at %@.",
                                   path.string()));
  }
  ::unlink(path.c_str());
}

}  // namespace

UniqueFd preparePrivateFolder(const fs::path& folder) {
  UniqueFd opened = file::openPrivateFolder(folder);
  if (!opened) {
    throw AppError(localizedFormat("modelsSocketFolderNotPrivate",
                                   "The folder %@ must belong to you and be closed to other users.",
                                   folder.string()));
  }
  return opened;
}

UniqueFd listenAt(const fs::path& path, int backlog) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) throwErrno(ENAMETOOLONG, path.string());
  if (path.native().find('\0') != std::string::npos) throwErrno(EINVAL, "socket path holds a NUL");
  removeStale(path, address);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throwErrno(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throwErrno(errno, "cannot bind " + path.string());
  }
  // The folder already keeps others out; the file's own mode says the same.
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), backlog) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    throwErrno(error, "cannot listen on " + path.string());
  }
  return fd;
}

bool peerIsSameUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == ::geteuid();
}

bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds stallLimit) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd want{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&want, 1, static_cast<int>(stallLimit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
  }
  return true;
}

}  // namespace vexo::localsocket

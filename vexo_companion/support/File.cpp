#include "support/File.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "support/UniqueFd.h"

namespace vexo::file {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::string randomSuffix() {
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// "<name>.<random>.tmp", shortening the name part when the whole would
// exceed NAME_MAX; a long target name must not make replacement impossible.
std::string tempName(const std::string& name, const std::string& suffix) {
  std::string tail = "." + suffix + ".tmp";
  std::size_t room = NAME_MAX - tail.size();
  return (name.size() > room ? name.substr(0, room) : name) + tail;
}

// Writes `data` to a new temporary file in the folder `dir`, syncs it and
// renames it over `name`, then syncs the folder.
void replaceInFolder(int dir, const std::string& name, std::string_view data,
                     std::optional<mode_t> mode, const std::string& where) {
  // Keep the replaced file's mode (a private file stays private). Following
  // a symbolic link here means the new file gets its target's mode; the
  // rename then replaces the link itself.
  mode_t finalMode = 0;
  bool setMode = true;
  if (mode) {
    finalMode = *mode & 07777;
  } else {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) == 0) {
      finalMode = st.st_mode & 0777;
    } else if (errno == ENOENT) {
      setMode = false;  // created below as 0644 less the umask
    } else {
      throwErrno(errno, where);
    }
  }

  std::string temp;
  UniqueFd out;
  for (int attempt = 0; out.get() < 0; ++attempt) {
    temp = tempName(name, randomSuffix());
    // With a mode to set, the file is private from birth until fchmod: a
    // private file's data is never readable to others, even briefly.
    int fd = openAtRetrying(dir, temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                            setMode ? 0600 : 0644);
    if (fd >= 0) {
      out.reset(fd);
    } else if (errno != EEXIST || attempt >= 8) {
      throwErrno(errno, where);
    }
  }

  try {
    if (setMode && ::fchmod(out.get(), finalMode) != 0) throwErrno(errno, where);
    writeAll(out.get(), data, where);
    if (::fsync(out.get()) != 0) throwErrno(errno, where);
    int fd = out.release();
    if (::close(fd) != 0 && errno != EINTR) throwErrno(errno, where);
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      throwErrno(errno, where);
    }
  } catch (...) {
    ::unlinkat(dir, temp.c_str(), 0);
    throw;
  }
  // Make the rename itself durable. Some filesystems cannot sync a folder
  // (EINVAL); the data is already safe there.
  if (::fsync(dir) != 0 && errno != EINVAL) throwErrno(errno, where);
}


}  // namespace

void writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, what);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void createPrivateFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throwErrno(errno, "cannot create " + partial.string());
    }
  }
}

UniqueFd openPrivateFolder(const std::filesystem::path& folder) {
  createPrivateFolders(folder);
  UniqueFd fd(openRetrying(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A symbolic link (ELOOP) or a file (ENOTDIR) where the folder belongs.
    if (errno == ELOOP || errno == ENOTDIR) return UniqueFd();
    throwErrno(errno, "cannot open " + folder.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno(errno, "cannot inspect " + folder.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return UniqueFd();
  }
  return fd;
}

std::optional<std::string> readFile(const std::filesystem::path& path,
                                    std::size_t limit) {
  const std::string where = "read " + path.string();
  // O_NONBLOCK keeps open(2) from hanging on a FIFO; regular files ignore it.
  UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno(errno, where);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno(errno, where);
  if (S_ISDIR(st.st_mode)) throwErrno(EISDIR, where);
  // Devices, FIFOs and sockets have no size to check up front and may never
  // end; nothing we read is one of them.
  if (!S_ISREG(st.st_mode)) throwErrno(EINVAL, where);
  if (static_cast<std::uintmax_t>(st.st_size) > limit) throwErrno(EFBIG, where);
  return readOpenFile(fd.get(), static_cast<std::size_t>(st.st_size), limit, where);
}

std::string readOpenFile(int fd, std::size_t expectedSize, std::size_t limit,
                         const std::string& what) {
  // One byte past the limit proves a growing file too long without
  // reading the rest of it.
  const std::size_t cap =
      limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string out;
  // The extra byte lets the usual case end with a single read returning 0.
  out.resize(std::min(cap, expectedSize + 1));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used >= cap) throwErrno(EFBIG, what);
      // Files whose st_size lies (procfs and the like) grow the buffer.
      std::size_t grown = out.size() > cap / 2 ? cap : std::max<std::size_t>(out.size() * 2, 4096);
      out.resize(std::min(grown, cap));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, what);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) throwErrno(EFBIG, what);
  out.resize(used);
  return out;
}

void writeFileAtomically(const std::filesystem::path& path,
                         std::string_view data, std::optional<mode_t> mode) {
  const std::string name = path.filename().string();
  if (name.empty()) throwErrno(EISDIR, "replace " + path.string());
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  UniqueFd dir(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throwErrno(errno, "replace " + path.string());
  replaceInFolder(dir.get(), name, data, mode, "replace " + path.string());
}

void writeFileAtomicallyAt(int folderFd, std::string_view name, std::string_view data,
                           std::optional<mode_t> mode) {
  const std::string where = "replace " + std::string(name);
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos) {
    throwErrno(EINVAL, where);
  }
  replaceInFolder(folderFd, std::string(name), data, mode, where);
}

namespace {

int openLockTarget(const std::filesystem::path& path) {
  int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) return fd;
  if (errno == EISDIR) {
    fd = openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (errno == EACCES) {
    // flock needs no write access: an existing read-only lock file still works.
    fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  if (fd < 0) throwErrno(errno, "lock " + path.string());
  return fd;
}

// flock(2), retried while a signal interrupts it. False with errno set.
bool flockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

std::optional<FileLock> FileLock::tryLock(const std::filesystem::path& path) {
  UniqueFd fd(openLockTarget(path));
  if (!flockRetrying(fd.get(), LOCK_EX | LOCK_NB)) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throwErrno(errno, "lock " + path.string());
  }
  return FileLock(fd.release());
}

std::optional<FileLock> FileLock::tryLock(UniqueFd fd) {
  if (!flockRetrying(fd.get(), LOCK_EX | LOCK_NB)) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throwErrno(errno, "lock");
  }
  return FileLock(fd.release());
}

namespace {

// Whether `path` names the file open on `fd`.
bool isFileAt(int fd, const std::filesystem::path& path) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

std::optional<FileLock> FileLock::tryLockRemovable(const std::filesystem::path& path) {
  for (;;) {
    std::optional<FileLock> lock = tryLock(path);
    if (!lock) return std::nullopt;
    // The holder removes the file while holding the lock: a file still at
    // the path once locked is one nobody has let go of.
    if (isFileAt(lock->fd(), path)) return lock;
  }
}

void FileLock::removeLockedFile(const std::filesystem::path& path) const noexcept {
  if (fd_ >= 0 && isFileAt(fd_, path)) ::unlink(path.c_str());
}

FileLock FileLock::lock(const std::filesystem::path& path) {
  UniqueFd fd(openLockTarget(path));
  if (!flockRetrying(fd.get(), LOCK_EX)) throwErrno(errno, "lock " + path.string());
  return FileLock(fd.release());
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vexo::file

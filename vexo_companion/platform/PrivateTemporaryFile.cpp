#include "platform/PrivateTemporaryFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "support/File.h"
#include "support/Uuid.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The folder must be ours and closed to others before a file goes in: a
// folder someone else made (or a link to one) could be read by them.
void makePrivate(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throwErrno(errno, "cannot inspect " + folder.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throwErrno(EACCES, folder.string() + " is not a folder of this user");
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    throwErrno(errno, "cannot close " + folder.string() + " to other users");
  }
}

}  // namespace

fs::path PrivateTemporaryFile::defaultFolder() {
  const char* base = std::getenv("TMPDIR");
  fs::path folder = base && base[0] == '/' ? fs::path(base) : fs::path("/tmp");
  return folder / ("vexo-companion-" + std::to_string(::geteuid()));
}

PrivateTemporaryFile PrivateTemporaryFile::create(const fs::path& folder) {
  file::createPrivateFolders(folder);
  makePrivate(folder);
  fs::path path = folder / makeUuid();
  UniqueFd fd(openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throwErrno(errno, "cannot create " + path.string());
  return PrivateTemporaryFile(std::move(path), std::move(fd));
}

PrivateTemporaryFile::PrivateTemporaryFile(PrivateTemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

PrivateTemporaryFile& PrivateTemporaryFile::operator=(PrivateTemporaryFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

PrivateTemporaryFile::~PrivateTemporaryFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

void PrivateTemporaryFile::write(std::string_view data) {
  if (!fd_) throwErrno(EBADF, "write " + path_.string());
  file::writeAll(fd_.get(), data, "write " + path_.string());
}

void PrivateTemporaryFile::close() {
  int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throwErrno(errno, "close " + path_.string());
}

}  // namespace vexo

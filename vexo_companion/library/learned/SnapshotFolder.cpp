#include "library/learned/SnapshotFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "foundation/AppError.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "library/LibraryPolicy.h"
#include "support/File.h"
#include "support/UniqueFd.h"

namespace vexo {
namespace {

[[noreturn]] void throwLink() {
  throw AppError(
      localizedString("cannotSyncThroughASymbolicLink", "Cannot sync through a symbolic link."));
}

[[noreturn]] void throwSize(std::string_view name) {
  throw AppError(localizedInvalidSnapshotSizeMessage(name));
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

struct SplitPath {
  std::string folder;
  std::string name;
};

SplitPath split(std::string_view path) {
  const std::size_t slash = path.find('/');
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool isLink(int atFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(atFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder `name` (relative to `atFd`) without following a link
// in its own place. Empty when nothing or something other than a folder is
// there; AppError for a link.
UniqueFd openFolder(int atFd, const std::string& name) {
  const int fd = openAtRetrying(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  const int error = errno;
  // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a link: look again to
  // tell a link from a file. Nothing is opened, so the look cannot race a use.
  if (error == ENOTDIR || error == ELOOP) {
    if (isLink(atFd, name)) throwLink();
    return UniqueFd();
  }
  if (error == ENOENT) return UniqueFd();
  throwErrno(error, "open " + name);
}

std::optional<std::string> readIn(int folderFd, const std::string& name, std::int64_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int opened =
      openAtRetrying(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (opened < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throwLink();
    throwErrno(errno, "read " + name);
  }
  UniqueFd fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno(errno, "read " + name);
  if (!S_ISREG(st.st_mode) || limit < 1) throwSize(name);
  const auto cap = static_cast<std::size_t>(limit);
  // The size seen now only sizes the buffer: the file may grow while it is
  // read, and the bytes read are what is checked.
  const auto expected = std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), cap);
  std::string bytes;
  try {
    bytes = file::readOpenFile(fd.get(), expected, cap, "read " + name);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::file_too_large) throwSize(name);
    throw;
  }
  if (bytes.empty()) throwSize(name);
  return bytes;
}

}  // namespace

bool SnapshotFolder::isSnapshotPath(std::string_view path) {
  std::string learned(library::kLearnedPrefix);
  learned += path;
  return library::isLearnedPath(learned);
}

std::vector<std::string> SnapshotFolder::list() const {
  using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;
  auto openListing = [](int atFd, const std::string& name) {
    // fdopendir takes the descriptor over; a fresh one keeps the borrowed
    // root descriptor's offset alone.
    const int fd = openAtRetrying(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Listing(nullptr, ::closedir);
    Listing listing(::fdopendir(fd), ::closedir);
    if (!listing) {
      const int error = errno;
      ::close(fd);
      errno = error;
    }
    return listing;
  };
  auto nextEntry = [](DIR* dir, const std::string& where) -> dirent* {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry && errno != 0) throwErrno(errno, "list " + where);
    return entry;
  };

  std::vector<std::string> paths;
  Listing top = openListing(root_, ".");
  if (!top) throwErrno(errno, "list sync folder");
  while (dirent* folderEntry = nextEntry(top.get(), "sync folder")) {
    const std::string folder = folderEntry->d_name;
    // A folder whose name no snapshot path can start with is never entered.
    if (folder.starts_with('.') || !isSnapshotPath(folder + "/a.userdb.txt")) continue;
    bool isFolder = folderEntry->d_type == DT_DIR;
    if (folderEntry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFolder = ::fstatat(root_, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isFolder) continue;
    Listing inner = openListing(root_, folder);
    if (!inner) {
      // Gone or replaced by a link since it was listed: passed over like one.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      throwErrno(errno, "list " + folder);
    }
    while (dirent* entry = nextEntry(inner.get(), folder)) {
      const std::string name = entry->d_name;
      if (name.starts_with('.')) continue;
      std::string path = folder + "/" + name;
      if (isSnapshotPath(path)) paths.push_back(std::move(path));
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::optional<std::string> SnapshotFolder::read(std::string_view path, std::int64_t limit) const {
  const SplitPath parts = split(path);
  UniqueFd folder = openFolder(root_, parts.folder);
  if (!folder) return std::nullopt;
  return readIn(folder.get(), parts.name, limit);
}

void SnapshotFolder::replace(std::string_view path, const std::optional<std::string>& expectedDigest,
                             std::string_view bytes, std::int64_t limit,
                             const std::function<void()>& beforeWrite) const {
  const SplitPath parts = split(path);
  if (::mkdirat(root_, parts.folder.c_str(), 0755) != 0 && errno != EEXIST) {
    throwErrno(errno, "create " + parts.folder);
  }
  UniqueFd folder = openFolder(root_, parts.folder);
  if (!folder) throwErrno(ENOTDIR, "open " + parts.folder);
  const std::optional<std::string> now = readIn(folder.get(), parts.name, limit);
  const bool unchanged = now ? expectedDigest && sha256Hex(*now) == *expectedDigest : !expectedDigest;
  if (!unchanged) {
    throw AppError(
        localizedString("localSnapshotChangedRetrySync", "Local snapshot changed. Retry sync."));
  }
  if (beforeWrite) beforeWrite();
  file::writeFileAtomicallyAt(folder.get(), parts.name, bytes);
}

std::optional<std::string> SnapshotFolder::readPath(const std::filesystem::path& file,
                                                    std::int64_t limit) {
  std::filesystem::path parent = file.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd folder = openFolder(AT_FDCWD, parent.string());
  if (!folder) return std::nullopt;
  return readIn(folder.get(), file.filename().string(), limit);
}

void SnapshotFolder::checkNoLinks(const std::filesystem::path& root, std::string_view path) {
  const SplitPath parts = split(path);
  const std::filesystem::path folder = root / parts.folder;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) throwLink();
  if (S_ISDIR(st.st_mode) && ::lstat((folder / parts.name).c_str(), &st) == 0 &&
      S_ISLNK(st.st_mode)) {
    throwLink();
  }
}

}  // namespace vexo

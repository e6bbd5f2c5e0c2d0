// LibraryInstallation::readFiles and ::writeFiles: the guarded writer of
// file batches into the Rime folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/AppError.h"
#include "library/LibraryFileWriterTesting.h"
#include "library/LibraryInstallation.h"
#include "foundation/LocalizedMessages.h"
#include "library/SelectionFileName.h"
#include "support/File.h"
#include "support/UniqueFd.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Contents = LibraryInstallation::Contents;

// Rime's tables, dictionaries and selection files stay far below this; the
// bound only keeps a runaway or hostile file from exhausting memory, since
// every target is read whole (EFBIG beyond it).
constexpr std::size_t kReadLimit = std::size_t{256} << 20;

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

AppError fileChanged(const fs::path& target) {
  return AppError(localizedFileChangedDuringSyncMessage(target.filename().string()));
}

Contents readNow(const fs::path& target) { return file::readFile(target, kReadLimit); }

void createParent(const fs::path& target) {
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
}

// The file an append opened, so that undoing it never touches a file that
// has taken its place since.
struct AppendSite {
  const fs::path& target;
  bool created;        // made by this append (O_CREAT | O_EXCL)
  off_t lengthBefore;  // its length when opened
  dev_t device;
  ino_t inode;

  bool isFile(const struct stat& st) const {
    return st.st_dev == device && st.st_ino == inode;
  }
};

// Takes a failed append back: a partial tail must never reach the engine.
// `fd` is the append's descriptor, or -1 once it is closed. Best effort: the
// append's own error is what the caller reports.
void undoAppend(const AppendSite& site, int fd) {
  if (site.created) {
    struct stat st {};
    if (::lstat(site.target.c_str(), &st) == 0 && site.isFile(st)) {
      ::unlink(site.target.c_str());
    }
    return;
  }
  if (fd >= 0) {
    (void)::ftruncate(fd, site.lengthBefore);
    return;
  }
  UniqueFd again(openRetrying(site.target, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (again.get() >= 0 && ::fstat(again.get(), &st) == 0 && site.isFile(st)) {
    (void)::ftruncate(again.get(), site.lengthBefore);
  }
}

// Appends the bytes of `content` past `startLength` to the selection file at
// `target`, creating it (0600, with its folders) when it did not exist. The
// engine's existing bytes are never rewritten.
void appendTail(const fs::path& target, bool existed, std::string_view content,
                std::size_t startLength) {
  const std::string where = "append " + target.string();
  if (!existed) createParent(target);
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (!existed) flags |= O_CREAT | O_EXCL;
  // Selection files hold the user's choices: private from birth.
  UniqueFd fd(openRetrying(target, flags, 0600));
  if (fd.get() < 0) throwErrno(errno, where);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int error = errno;
    if (!existed) ::unlink(target.c_str());
    throwErrno(error, where);
  }
  // Someone wrote between the check and the open; appending now would
  // put our tail after theirs.
  if (existed && static_cast<std::size_t>(st.st_size) != startLength) throw fileChanged(target);
  const AppendSite site{target, !existed, st.st_size, st.st_dev, st.st_ino};

  std::string_view tail = content.substr(startLength);
  while (!tail.empty()) {
    ssize_t n = ::write(fd.get(), tail.data(), tail.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      undoAppend(site, fd.get());
      throwErrno(error, where);
    }
    tail.remove_prefix(static_cast<std::size_t>(n));
  }
  // Linux releases the descriptor even when close fails; EINTR loses nothing.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    const int error = errno;
    undoAppend(site, -1);
    throwErrno(error, where);
  }
}

// Replaces the target atomically, or removes it when `content` is absent.
// An existing target keeps its mode.
void plainWrite(const fs::path& target, const Contents& content) {
  if (content) {
    createParent(target);
    file::writeFileAtomically(target, *content);
  } else {
    fs::remove(target);  // nothing to do when it does not exist
  }
}

// The permission bits of the file at `target` (links followed), when known.
std::optional<mode_t> modeOf(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 0777;
}

struct Entry {
  const fs::path* target;
  const Contents* content;  // what the batch writes
  Contents start;           // what the target held when the call began
};

struct Written {
  const Entry* entry;
  bool appended;
  std::optional<mode_t> startMode;  // the replaced file's mode, for restoring it
};

// Takes an appended file back to its start length, unless it is no longer
// exactly what the append left (then someone else has changed it).
void truncateAppended(const fs::path& target, std::size_t startLength, std::size_t writtenLength) {
  const std::string where = "restore " + target.string();
  UniqueFd fd(openRetrying(target, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // Gone, or a link now stands where the append wrote a regular file.
    if (errno == ENOENT || errno == ELOOP) return;
    throwErrno(errno, where);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno(errno, where);
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != writtenLength) return;
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(startLength));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throwErrno(errno, where);
}

// Walks the written list backwards, putting back the start content of every
// target that still holds what this call wrote. The first error stops the
// walk and is thrown.
void rollBack(const std::vector<Written>& written) {
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const Entry& entry = *it->entry;
    const fs::path& target = *entry.target;
    if (readNow(target) != *entry.content) continue;  // changed by someone else since
    if (!entry.start) {
      fs::remove(target);
    } else if (it->appended) {
      // Same file, same mode: only the tail goes.
      truncateAppended(target, entry.start->size(), (*entry.content)->size());
    } else {
      createParent(target);
      // A removed file comes back with its own mode (a private selection
      // file stays 0600).
      file::writeFileAtomically(target, *entry.start, it->startMode);
    }
  }
}

void writeBatch(const LibraryInstallation::WriteBatch& batch,
                const LibraryInstallation::ExpectedFiles& expected,
                const LibraryInstallation::ReadContents* read,
                const std::function<void(const fs::path&)>& beforeEach) {
  if (batch.empty()) return;
  std::set<fs::path> targets;
  for (const auto& [target, content] : batch) targets.insert(target);
  std::vector<Entry> entries;
  entries.reserve(batch.size());
  // Same keys, same comparison: the two walk in step.
  auto next = batch.begin();
  for (auto& [target, start] : LibraryInstallation::readFiles(targets)) {
    if (read) {
      auto found = read->find(target);
      if (found != read->end() && found->second != start) {
        throw FileChangedSinceRead(localizedFileChangedDuringSyncMessage(target.filename().string()));
      }
    }
    entries.push_back(Entry{&next->first, &next->second, std::move(start)});
    ++next;
  }
  // Path text byte order: a fixed total order, independent of how paths
  // compare component by component.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.target->native() < b.target->native();
  });

  std::vector<Written> written;
  written.reserve(entries.size());
  try {
    for (const Entry& entry : entries) {
      const fs::path& target = *entry.target;
      if (beforeEach) beforeEach(target);
      const Contents now = readNow(target);
      if (now != entry.start) throw fileChanged(target);
      if (*entry.content == entry.start) continue;
      const std::optional<mode_t> startMode = now ? modeOf(target) : std::nullopt;

      bool appended = false;
      const std::string name = target.filename().string();
      if (isSelectionFileName(name)) {
        if (entry.start) {
          auto found = expected.find(name);
          if (found == expected.end() || found->second.data != *entry.start) {
            throw fileChanged(target);
          }
        }
        const std::string_view old = entry.start ? std::string_view(*entry.start) : "";
        if (*entry.content && std::string_view(**entry.content).starts_with(old)) {
          appendTail(target, entry.start.has_value(), **entry.content, old.size());
          appended = true;
        }
      }
      if (!appended) plainWrite(target, *entry.content);
      written.push_back(Written{&entry, appended, startMode});
    }
  } catch (...) {
    rollBack(written);  // an error here replaces the first one
    throw;
  }
}

}  // namespace

std::vector<std::pair<fs::path, LibraryInstallation::Contents>> LibraryInstallation::readFiles(
    const std::set<fs::path>& files) {
  std::vector<std::pair<fs::path, Contents>> result;
  result.reserve(files.size());
  for (const fs::path& path : files) result.emplace_back(path, readNow(path));
  return result;
}

void LibraryInstallation::writeFiles(const WriteBatch& batch, const ExpectedFiles& expected) {
  writeBatch(batch, expected, nullptr, nullptr);
}

void LibraryInstallation::writeFiles(const WriteBatch& batch, const ExpectedFiles& expected,
                                     const ReadContents& read) {
  writeBatch(batch, expected, &read, nullptr);
}

void detail::writeFilesForTesting(const LibraryInstallation::WriteBatch& batch,
                                  const LibraryInstallation::ExpectedFiles& expected,
                                  const std::function<void(const fs::path&)>& beforeEach) {
  writeBatch(batch, expected, nullptr, beforeEach);
}

}  // namespace vexo

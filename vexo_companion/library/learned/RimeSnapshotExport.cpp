#include "library/learned/RimeSnapshotExport.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/Localization.h"
#include "library/learned/LearnedDictionary.h"
#include "support/File.h"
#include "support/SerialQueue.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// One watch on the folder reports its files' events by name. Closes after
// writing and renames onto a name say a snapshot is whole; modifications,
// creations, deletions and renames away say a writer is at work. Reads are
// not watched: the settle check's own reads would set off new checks.
// IN_EXCL_UNLINK: a writer still holding a file that was deleted or renamed
// over must not speak for the file now at its name.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE |
                                        IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_EXCL_UNLINK;

// Room for many events per read, and at least one with the longest name.
constexpr std::size_t kEventBuffer = 16 * 1024;
static_assert(kEventBuffer >= sizeof(inotify_event) + NAME_MAX + 1);

// Events waiting when the trigger is about to run are read first, so that
// only what follows the trigger counts; this bounds that reading.
constexpr int kDrainRounds = 64;

std::exception_ptr cannotObserve() {
  return std::make_exception_ptr(AppError(localizedString(
      "cannotObserveRimeSLearnedWordExport", "Cannot observe Rime's learned-word export.")));
}

std::exception_ptr exportDidNotFinish() {
  return std::make_exception_ptr(AppError(RimeSnapshotExport::didNotFinishMessage()));
}

}  // namespace

std::string RimeSnapshotExport::didNotFinishMessage() {
  return localizedString(
      "exportDidNotFinish",
      "Rime did not finish exporting learned words. Try again after its sync completes.");
}

void RimeSnapshotExport::wait(std::map<fs::path, std::string> files,
                              std::chrono::milliseconds timeout, std::function<void()> trigger,
                              std::stop_token stop, std::size_t readLimit) {
  if (files.empty()) return;
  if (stop.stop_requested()) throw Cancelled();
  std::promise<void> reply;
  std::future<void> outcome = reply.get_future();
  RimeSnapshotExport waiter(std::move(files), readLimit, std::move(reply));
  {
    SerialQueue queue("com.vexoinput.snapshot-export");
    queue.post([&] { waiter.begin(queue, timeout, trigger, stop); });
    {
      // A stop ends the wait on its queue, as every other ending does.
      std::stop_callback onStop(stop, [&] {
        queue.post([&waiter] { waiter.finish(std::make_exception_ptr(Cancelled())); });
      });
      outcome.wait();
    }
    // Leaving the block stops the queue before the waiter goes: the task
    // that resumed us may still be returning.
  }
  outcome.get();
}

RimeSnapshotExport::RimeSnapshotExport(std::map<fs::path, std::string> files,
                                       std::size_t readLimit, std::promise<void> reply)
    : folder_(files.begin()->first.parent_path()), readLimit_(readLimit), reply_(std::move(reply)) {
  for (auto& [path, dictionary] : files) files_.emplace(path, Snapshot{std::move(dictionary), {}, false});
}

void RimeSnapshotExport::begin(SerialQueue& queue, std::chrono::milliseconds timeout,
                               const std::function<void()>& trigger, const std::stop_token& stop) {
  queue_ = &queue;
  const fs::path folder = folder_.empty() ? fs::path(".") : folder_;
  try {
    fs::create_directories(folder);
  } catch (...) {
    finish(std::current_exception());
    return;
  }

  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) return finish(cannotObserve());
  folderWatch_ = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents);
  if (folderWatch_ < 0) return finish(cannotObserve());
  try {
    watch_ = queue.loop().watchFd(inotify_.get(), EPOLLIN, [this](std::uint32_t) { readEvents(); });
  } catch (const std::system_error&) {
    return finish(cannotObserve());
  }

  for (auto& [path, snapshot] : files_) snapshot.original = stampOf(path);

  timeout_ = queue.postAfter(timeout, [this] {
    timeout_ = 0;
    finish(exportDidNotFinish());
  });

  for (int round = 0; round < kDrainRounds && reply_; ++round) {
    int pending = 0;
    if (::ioctl(inotify_.get(), FIONREAD, &pending) != 0 || pending <= 0) break;
    readEvents();
  }
  if (!reply_) return;
  // Stopped before the request went out: the input method is not asked.
  if (stop.stop_requested()) return finish(std::make_exception_ptr(Cancelled()));
  triggered_ = true;
  try {
    trigger();
  } catch (...) {
    finish(std::current_exception());
  }
}

void RimeSnapshotExport::readEvents() {
  if (!reply_) return;
  // One read per wake-up: a file written without pause must not keep the
  // time-out from its turn on the queue.
  alignas(inotify_event) char buffer[kEventBuffer];
  ssize_t got;
  do {
    got = ::read(inotify_.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (got <= 0) return finish(cannotObserve());

  for (const char* at = buffer; at < buffer + got && reply_;) {
    const auto* event = reinterpret_cast<const inotify_event*>(at);
    at += sizeof(inotify_event) + event->len;
    if (event->mask & IN_Q_OVERFLOW) {
      // Events were lost: any file may have been written.
      if (!triggered_) continue;
      for (auto& entry : files_) entry.second.written = true;
      scheduleSettle();
    } else if (event->wd == folderWatch_ && event->len > 0) {
      fileChanged(event->name, event->mask);
    }
    // IN_IGNORED and the folder's own removal end nothing: without events
    // the time-out ends the wait.
  }
}

void RimeSnapshotExport::fileChanged(const std::string& name, std::uint32_t mask) {
  auto it = files_.find(folder_ / name);
  if (it == files_.end() || !triggered_) return;
  // librime rewrites a snapshot in place line by line: a pause mid-export
  // leaves a prefix that may well parse. Only a close after writing, or a
  // whole file renamed in, ends a write.
  it->second.written = (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
  scheduleSettle();
}

void RimeSnapshotExport::scheduleSettle() {
  if (!reply_) return;
  if (settle_ != 0) queue_->cancel(settle_);
  settle_ = queue_->postAfter(kSettleDelay, [this] {
    settle_ = 0;
    checkSettled();
  });
}

void RimeSnapshotExport::checkSettled() {
  if (!reply_) return;
  for (const auto& [path, snapshot] : files_) {
    if (!settled(path, snapshot)) return;
  }
  finish(nullptr);
}

bool RimeSnapshotExport::settled(const fs::path& path, const Snapshot& snapshot) const {
  if (!snapshot.written) return false;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer, and the time-out runs on this same thread.
  UniqueFd fd(openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The stamp comes from the file about to be read, not from its path.
  const Stamp now{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
  // A close after writing nothing, or a file renamed away and back, leaves
  // the old snapshot in place.
  if (snapshot.original == now) return false;
  // Whole, but too large to read here: what reads it next says so in its
  // own words, where waiting could only end in the time-out.
  if (static_cast<std::uintmax_t>(st.st_size) > readLimit_) return true;
  try {
    const std::string bytes = file::readOpenFile(fd.get(), static_cast<std::size_t>(st.st_size),
                                                 readLimit_, path.string());
    LearnedDictionary::fromSnapshot(bytes, snapshot.dictionary);
    return true;
  } catch (const std::exception&) {
    // Unreadable or not yet its dictionary: a later event checks again.
    return false;
  }
}

void RimeSnapshotExport::finish(std::exception_ptr error) {
  if (!reply_) return;
  std::promise<void> reply = std::move(*reply_);
  reply_.reset();
  if (settle_ != 0) queue_->cancel(std::exchange(settle_, 0));
  if (timeout_ != 0) queue_->cancel(std::exchange(timeout_, 0));
  watch_.reset();
  inotify_.reset();
  folderWatch_ = -1;
  if (error) {
    reply.set_exception(error);
  } else {
    reply.set_value();
  }
}

std::optional<RimeSnapshotExport::Stamp> RimeSnapshotExport::stampOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
}

}  // namespace vexo

#include "screenwords/CompositionMonitor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "screenwords/ScreenWordsFolder.h"
#include "support/File.h"
#include "support/MainQueue.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

constexpr const char* kEnabled = "enabled";
constexpr const char* kComposing = "composing";

// An entry created, removed or renamed in or out. IN_DONT_FOLLOW: the
// folder was checked not to be a link, and a link swapped in later must
// not lead the watch elsewhere.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// Room for many events per read, and at least one with the longest name.
constexpr std::size_t kEventBuffer = 4096;
static_assert(kEventBuffer >= sizeof(inotify_event) + NAME_MAX + 1);

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

CompositionMonitor::CompositionMonitor(const fs::path& parent, EventLoop& loop,
                                       std::function<void()> handler)
    : directory_(parent / "activity"),
      marker_(directory_ / kComposing),
      enabled_(directory_ / kEnabled),
      handler_(std::move(handler)) {
  assertMainThread("CompositionMonitor");
  // The parent holds the words file too; "activity" must not be a way
  // round its check either.
  openScreenWordsFolder(parent);
  folder_ = openScreenWordsFolder(directory_);
  file::writeFileAtomicallyAt(folder_.get(), kEnabled, "", 0600);
  try {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) throwErrno(errno, "inotify");
    if (::inotify_add_watch(inotify_.get(), directory_.c_str(), kFolderEvents) < 0) {
      throwErrno(errno, "cannot watch " + directory_.string());
    }
    watch_ = loop.watchFd(inotify_.get(), EPOLLIN, [this](std::uint32_t) { readEvents(); });
  } catch (...) {
    ::unlinkat(folder_.get(), kEnabled, 0);
    throw;
  }
  // A marker from an earlier run says nothing about now. Its removal is
  // itself an event: the first handler call may follow at once.
  clearMarker();
}

CompositionMonitor::~CompositionMonitor() { stop(); }

void CompositionMonitor::clearMarker() {
  if (folder_) ::unlinkat(folder_.get(), kComposing, 0);
}

void CompositionMonitor::stop() {
  if (!folder_) return;
  watch_.reset();
  inotify_.reset();
  ::unlinkat(folder_.get(), kEnabled, 0);
  ::unlinkat(folder_.get(), kComposing, 0);
  folder_.reset();
  // Fails when the translator left something there; the folder then stays.
  ::rmdir(directory_.c_str());
}

void CompositionMonitor::readEvents() {
  // One read per wake-up: a translator busy in the folder must not keep
  // the rest of the main loop waiting. What is left wakes the loop again.
  alignas(inotify_event) char buffer[kEventBuffer];
  ssize_t got;
  do {
    got = ::read(inotify_.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  bool changed = false;
  for (const char* at = buffer; got > 0 && at < buffer + got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(at);
    at += sizeof(inotify_event) + event->len;
    // IN_Q_OVERFLOW: events were lost, so anything may have changed.
    // IN_IGNORED (the folder itself went) changes no entry of it.
    if (!(event->mask & IN_IGNORED)) changed = true;
  }
  if (!changed) return;
  // The handler may destroy this monitor: its copy lives on the stack, and
  // nothing of ours is touched after it returns.
  std::function<void()> handler = handler_;
  handler();
}

}  // namespace vexo

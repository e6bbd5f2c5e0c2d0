#include "support/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace vexo {
namespace {

// IN_DONT_FOLLOW: the owner checked the folder is no link, and a link
// swapped in later must not lead the watch elsewhere.
constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// Room for many events per read, and at least one with the longest name.
constexpr std::size_t kEventBuffer = 4096;
static_assert(kEventBuffer >= sizeof(inotify_event) + NAME_MAX + 1);

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

FolderWatch::FolderWatch(const std::filesystem::path& folder, EventLoop& loop, std::function<void()> handler)
    : handler_(std::move(handler)) {
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) throwErrno(errno, "inotify");
  if (::inotify_add_watch(inotify_.get(), folder.c_str(), kEntryEvents) < 0) {
    throwErrno(errno, "cannot watch " + folder.string());
  }
  watch_ = loop.watchFd(inotify_.get(), EPOLLIN, [this](std::uint32_t) { readEvents(); });
}

void FolderWatch::readEvents() {
  // One read per wake-up: a writer busy in the folder must not keep the
  // rest of the loop waiting. What is left wakes the loop again.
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
  // The handler may destroy this watch: its copy lives on the stack, and
  // nothing of ours is touched after it returns.
  std::function<void()> handler = handler_;
  handler();
}

}  // namespace vexo

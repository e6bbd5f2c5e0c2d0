#include "platform/ProcessExitWatch.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vexo {
namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open
// without C linkage.
int openPidfd(std::int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

ProcessExitWatch::ProcessExitWatch(EventLoop& loop, std::function<void(std::int32_t)> onExit)
    : loop_(loop), onExit_(std::move(onExit)) {}

void ProcessExitWatch::watch(std::int32_t pid) {
  if (pid <= 0) return;
  if (auto it = watched_.find(pid); it != watched_.end()) {
    it->second.namedAt = ++clock_;
    return;
  }
  // A pidfd refers to this process run only: a later process that reuses
  // the number is never taken for it.
  UniqueFd pidfd(openPidfd(pid));
  if (!pidfd) return;
  if (watched_.size() >= kLimit) {
    auto oldest = std::min_element(watched_.begin(), watched_.end(), [](const auto& a, const auto& b) {
      return a.second.namedAt < b.second.namedAt;
    });
    watched_.erase(oldest);
  }
  Watched& entry = watched_[pid];
  entry.pidfd = std::move(pidfd);
  entry.namedAt = ++clock_;
  // Readable once the process has exited, reaped or not.
  entry.watch = loop_.watchFd(entry.pidfd.get(), EPOLLIN, [this, pid](std::uint32_t) { exited(pid); });
}

void ProcessExitWatch::unwatch(std::int32_t pid) { watched_.erase(pid); }

void ProcessExitWatch::exited(std::int32_t pid) {
  watched_.erase(pid);
  // A copy: the callback may destroy this object, and with it onExit_.
  auto onExit = onExit_;
  if (onExit) onExit(pid);
}

}  // namespace vexo

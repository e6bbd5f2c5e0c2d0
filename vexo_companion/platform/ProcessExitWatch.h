// Telling when processes exit, through a pidfd per process watched on an
// event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "support/EventLoop.h"
#include "support/UniqueFd.h"

namespace vexo {

// Threads: the loop's thread only; `onExit` runs there.
class ProcessExitWatch {
 public:
  // At most this many processes are watched at once (a descriptor each);
  // naming one more drops the one named least recently.
  static constexpr std::size_t kLimit = 128;

  // `loop` is not owned and must outlive this object.
  ProcessExitWatch(EventLoop& loop, std::function<void(std::int32_t pid)> onExit);
  ProcessExitWatch(const ProcessExitWatch&) = delete;
  ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

  // Watches process `pid` until it exits, when `onExit` runs once with it
  // and the watch ends. Naming a watched process again only marks it as
  // recently named. A process that cannot be watched (gone already, a
  // thread id, out of descriptors) is ignored: nothing is reported for it.
  // `onExit` may call watch() and unwatch() and may destroy this object.
  void watch(std::int32_t pid);
  // Stops watching `pid`; nothing is reported for it.
  void unwatch(std::int32_t pid);
  bool isWatching(std::int32_t pid) const { return watched_.count(pid) != 0; }
  std::size_t size() const { return watched_.size(); }

 private:
  struct Watched {
    UniqueFd pidfd;
    FdWatch watch;  // removed before pidfd closes
    std::uint64_t namedAt = 0;
  };

  void exited(std::int32_t pid);

  EventLoop& loop_;
  std::function<void(std::int32_t)> onExit_;
  std::map<std::int32_t, Watched> watched_;
  std::uint64_t clock_ = 0;
};

}  // namespace vexo

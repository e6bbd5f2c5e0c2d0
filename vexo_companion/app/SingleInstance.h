// One application per user: the first launch holds a lock and listens on a
// private socket; a later launch connects to it, which asks the first to
// bring its window forward, waits for its answer, and ends. Quitting leaves
// nothing behind: the socket, the lock file and the folder go.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "support/EventLoop.h"
#include "support/File.h"
#include "support/UniqueFd.h"

namespace vexo {

// Main thread only (the loop's thread).
class SingleInstance {
 public:
  // How long a later launch keeps trying while the running instance does
  // not answer: long enough for one that is starting or quitting.
  static constexpr std::chrono::milliseconds kPatience{10000};

  // $XDG_RUNTIME_DIR/vexo-companion when XDG_RUNTIME_DIR is absolute, else
  // <caches folder>/vexo-companion: "instance.lock" and "instance.sock".
  static std::filesystem::path defaultFolder();

  // Takes the instance in `folder` (made private when missing): on success
  // `raise` runs on `loop` whenever a later launch knocks, and the knock is
  // answered once it has run. When another process holds the instance,
  // knocks: returns nullptr once that one answers (its window came
  // forward). While it does not answer (it is starting, or quitting),
  // tries again to take the instance, so that a launch while the first
  // quits starts normally. Throws AppError when the instance stays held
  // without an answer for `patience`, or when the folder is not private;
  // std::system_error when it cannot be made or the socket set up.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder, EventLoop& loop,
                                               std::function<void()> raise,
                                               std::chrono::milliseconds patience = kPatience);

  // Removes the socket, the lock file and the folder (when nothing else is
  // in it), then lets go of the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops answering knocks while keeping the instance: a later launch then
  // waits for it to go and starts afresh, instead of handing over to an
  // instance that is quitting.
  void stopAnswering();

  std::filesystem::path socketPath() const { return folder_ / "instance.sock"; }
  std::filesystem::path lockPath() const { return folder_ / "instance.lock"; }

 private:
  SingleInstance(std::filesystem::path folder, file::FileLock lock);
  void accept();

  std::filesystem::path folder_;
  file::FileLock lock_;
  UniqueFd listener_;
  FdWatch watch_;
  std::function<void()> raise_;
};

}  // namespace vexo

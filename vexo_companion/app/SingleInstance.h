// One application per user: the first launch holds a lock and listens on a
// private socket; a later launch connects to it, which asks the first to
// bring its window forward, and ends.
#pragma once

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
  // $XDG_RUNTIME_DIR/vexo-companion when XDG_RUNTIME_DIR is absolute, else
  // <caches folder>/vexo-companion: "instance.lock" and "instance.sock".
  static std::filesystem::path defaultFolder();

  // Takes the instance in `folder` (made private when missing): on success
  // `raise` runs on `loop` whenever a later launch knocks. When another
  // process holds it, knocks (retrying briefly while that one is still
  // starting) and returns nullptr. Throws AppError when the folder is not
  // private, std::system_error when it cannot be made or the socket cannot
  // be set up.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder, EventLoop& loop,
                                               std::function<void()> raise);

  // Removes the socket file, then lets go of the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  std::filesystem::path socketPath() const { return folder_ / "instance.sock"; }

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

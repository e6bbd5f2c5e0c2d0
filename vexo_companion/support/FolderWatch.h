// Telling its owner when the entries of one folder change, through inotify
// on an event loop.
#pragma once

#include <filesystem>
#include <functional>

#include "support/EventLoop.h"
#include "support/UniqueFd.h"

namespace vexo {

// Loop thread only: construction, destruction and the handler.
class FolderWatch {
 public:
  // Watches `folder` (a symbolic link there is not followed: it fails) on
  // `loop` (not owned; it must outlive this object). `handler` then runs
  // on the loop after every batch of entries created, removed or renamed
  // in or out, and after events were lost; it gets no details and looks
  // at the folder itself. Rewriting a file in place is no change of an
  // entry. The handler may destroy this watch.
  // Throws std::system_error when the watch cannot be made.
  FolderWatch(const std::filesystem::path& folder, EventLoop& loop, std::function<void()> handler);
  // The handler never runs again.
  ~FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  void readEvents();

  std::function<void()> handler_;
  UniqueFd inotify_;
  FdWatch watch_;  // declared last: removed before inotify_ closes
};

}  // namespace vexo

// The composition marker: the input method's screen-words translator
// creates "composing" in the cache folder's "activity" folder while the
// user composes and removes it after. This object announces the feature
// ("enabled" exists while it runs) and tells its owner whenever an entry
// of that folder is created, removed or renamed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "support/EventLoop.h"
#include "support/FolderWatch.h"
#include "support/UniqueFd.h"

namespace vexo {

// Main thread only; the main loop is `loop`, and the handler runs on it.
class CompositionMonitor {
 public:
  // Makes `parent` and "activity" inside it (missing folders 0700), writes
  // an empty "enabled" (0600) there, deletes a "composing" left from an
  // earlier run, and watches the folder with inotify on `loop` (not
  // owned; it must outlive this object). `handler` then runs on the loop
  // after every batch of changes of the folder's entries; it gets no
  // details and looks at the folder itself. It may stop or destroy this
  // monitor.
  // Throws AppError when `parent` or "activity" is not a folder of this
  // user closed to others (a symbolic link, another user's, group or other
  // permission bits set); std::system_error when a folder cannot be made,
  // "enabled" cannot be written or the folder cannot be watched. A failure
  // after "enabled" was written deletes it again.
  CompositionMonitor(const std::filesystem::path& parent, EventLoop& loop,
                     std::function<void()> handler);
  // stop(), unless that already happened.
  ~CompositionMonitor();
  CompositionMonitor(const CompositionMonitor&) = delete;
  CompositionMonitor& operator=(const CompositionMonitor&) = delete;

  // "activity" inside the parent, its "composing" marker and its "enabled"
  // file.
  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& marker() const { return marker_; }
  const std::filesystem::path& enabled() const { return enabled_; }

  // Deletes "composing"; a missing or undeletable one is ignored.
  void clearMarker();

  // Ends the watch (the handler never runs again), deletes "enabled" and
  // "composing", and removes "activity" when nothing else is left in it.
  // Errors are ignored. Further calls do nothing.
  void stop();

 private:
  std::filesystem::path directory_;
  std::filesystem::path marker_;
  std::filesystem::path enabled_;
  UniqueFd folder_;   // "activity", checked private; empty once stopped
  std::optional<FolderWatch> watch_;
};

}  // namespace vexo

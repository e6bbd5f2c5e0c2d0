// Follows the frontmost application and its focused window, and tells its
// owner (the auto-switch controller) each time that pair changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "autoswitch/WindowFocus.h"
#include "platform/FocusSource.h"
#include "support/Subscription.h"

namespace vexo {

// Main thread only: the focus source delivers there, and so do both
// callbacks. A callback may call any method here but must not destroy the
// monitor. Nothing is reported as an error: a window observer that cannot
// be made leaves the monitor detached (reports go on, and the window is
// read at each one); an unreadable window gives a report without one.
class WindowFocusMonitor {
 public:
  using FocusCallback = std::function<void(const WindowFocus& focus)>;
  using TerminationCallback = std::function<void(std::int32_t pid)>;

  // Owns `source`. Nothing is observed and nothing reported before
  // start().
  WindowFocusMonitor(std::unique_ptr<FocusSource> source, FocusCallback onFocusChange,
                     TerminationCallback onAppTerminated);
  // Stops observing and detaches.
  ~WindowFocusMonitor();
  WindowFocusMonitor(const WindowFocusMonitor&) = delete;
  WindowFocusMonitor& operator=(const WindowFocusMonitor&) = delete;

  // Observes activations and terminations; then, when an application is
  // frontmost, attaches to it (only when windows may be read, else
  // detaches) and reports it. That first report always goes out, since
  // nothing was reported before.
  void start();

  // For the owner when it becomes active itself (trust may have changed).
  // Nothing frontmost: nothing. Windows may not be read: detaches only, no
  // report. Otherwise attaches to the frontmost application unless it is
  // the one observed, and reports it if the pair changed.
  void refresh();

  // Drops the window observer. Idempotent.
  void detach();

  // Ends the observation of activations and terminations that start()
  // began (the owner does this when it stops). Idempotent.
  void stopObserving();

  // The last report delivered; none before the first and after the
  // reported application terminated.
  const std::optional<WindowFocus>& lastFocus() const { return lastFocus_; }
  // Forgets the last report, so the next one goes out whatever it is.
  void clearLastFocus() { lastFocus_.reset(); }

  // The process the window observer is attached to.
  std::optional<std::int32_t> observedPID() const { return observedPID_; }

  // Where the focus comes from; its isTrusted() is the owner's answer to
  // whether windows may be read.
  FocusSource& source() { return *source_; }

 private:
  void appActivated(const RunningApplication& application);
  void appTerminated(std::int32_t pid);
  void windowChanged();
  void attach(std::int32_t pid);
  void publish(const RunningApplication& application);

  std::unique_ptr<FocusSource> source_;  // outlives every subscription below
  FocusCallback onFocusChange_;
  TerminationCallback onAppTerminated_;
  Subscription activations_;
  Subscription terminations_;
  Subscription observer_;
  std::optional<std::int32_t> observedPID_;  // set exactly while observer_ is
  std::optional<WindowFocus> lastFocus_;
};

}  // namespace vexo

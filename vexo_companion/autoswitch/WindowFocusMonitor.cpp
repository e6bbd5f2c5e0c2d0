#include "autoswitch/WindowFocusMonitor.h"

#include <string>
#include <utility>

#include "support/MainQueue.h"

namespace vexo {

WindowFocusMonitor::WindowFocusMonitor(std::unique_ptr<FocusSource> source, FocusCallback onFocusChange,
                                       TerminationCallback onAppTerminated)
    : source_(std::move(source)),
      onFocusChange_(std::move(onFocusChange)),
      onAppTerminated_(std::move(onAppTerminated)) {}

WindowFocusMonitor::~WindowFocusMonitor() {
  stopObserving();
  detach();
}

void WindowFocusMonitor::start() {
  assertMainThread("WindowFocusMonitor::start");
  activations_ = source_->observeActivations(
      [this](const RunningApplication& application) { appActivated(application); });
  terminations_ = source_->observeTerminations([this](std::int32_t pid) { appTerminated(pid); });
  const std::optional<RunningApplication> frontmost = source_->frontmostApplication();
  if (!frontmost) return;
  if (source_->isTrusted()) {
    attach(frontmost->pid);
  } else {
    detach();
  }
  publish(*frontmost);
}

void WindowFocusMonitor::refresh() {
  assertMainThread("WindowFocusMonitor::refresh");
  const std::optional<RunningApplication> frontmost = source_->frontmostApplication();
  if (!frontmost) return;
  if (!source_->isTrusted()) {
    detach();
    return;
  }
  if (observedPID_ != frontmost->pid) attach(frontmost->pid);
  publish(*frontmost);
}

void WindowFocusMonitor::detach() {
  observer_.reset();
  observedPID_.reset();
}

void WindowFocusMonitor::stopObserving() {
  activations_.reset();
  terminations_.reset();
}

void WindowFocusMonitor::appActivated(const RunningApplication& application) {
  if (source_->isTrusted()) {
    attach(application.pid);
  } else {
    detach();
  }
  publish(application);
}

void WindowFocusMonitor::appTerminated(std::int32_t pid) {
  if (observedPID_ == pid) detach();
  // The next report goes out even if it equals this one.
  if (lastFocus_ && lastFocus_->pid == pid) lastFocus_.reset();
  if (onAppTerminated_) onAppTerminated_(pid);
}

void WindowFocusMonitor::windowChanged() {
  // The window is read afresh; a change that arrives once another
  // application is frontmost is stale.
  const std::optional<RunningApplication> frontmost = source_->frontmostApplication();
  if (!frontmost) return;
  if (observedPID_ && *observedPID_ == frontmost->pid) publish(*frontmost);
}

void WindowFocusMonitor::attach(std::int32_t pid) {
  if (observedPID_ == pid && observer_) return;
  detach();
  Subscription observer = source_->observeWindows(pid, [this] { windowChanged(); });
  if (!observer) return;
  observer_ = std::move(observer);
  observedPID_ = pid;
}

void WindowFocusMonitor::publish(const RunningApplication& application) {
  WindowFocus focus;
  focus.pid = application.pid;
  if (application.bundleIdentifier) {
    focus.bundleID = *application.bundleIdentifier;
  } else {
    focus.bundleID = "pid:" + std::to_string(application.pid);
    focus.identifiedByProcess = true;
  }
  if (source_->isTrusted()) {
    if (std::optional<FocusSource::WindowId> window = source_->focusedWindow(application.pid)) {
      focus.window = AXWindowToken{application.pid, *window};
    }
  }
  if (lastFocus_ == focus) return;
  lastFocus_ = focus;
  // Last: the owner may call back into the monitor.
  if (onFocusChange_) onFocusChange_(focus);
}

}  // namespace vexo

#include "kit/FakeFocusSource.h"

namespace vexo::test {

std::vector<std::int32_t> FakeFocusSource::observedPids() const {
  std::vector<std::int32_t> pids;
  for (const auto& [id, observer] : observers_) pids.push_back(observer.first);
  return pids;
}

void FakeFocusSource::activate(const RunningApplication& application, std::optional<WindowId> window) {
  frontmost = application;
  if (window) windows[application.pid] = *window;
  activations_.notify(application);
}

void FakeFocusSource::focusWindow(std::int32_t pid, std::optional<WindowId> window) {
  if (window) {
    windows[pid] = *window;
  } else {
    windows.erase(pid);
  }
  // A copy: an observer may remove itself or others.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, observer] : observers_) {
    if (observer.first == pid) ids.push_back(id);
  }
  for (std::uint64_t id : ids) {
    auto it = observers_.find(id);
    if (it == observers_.end()) continue;
    auto callback = it->second.second;
    callback();
  }
}

void FakeFocusSource::terminate(std::int32_t pid) {
  if (frontmost && frontmost->pid == pid) frontmost.reset();
  windows.erase(pid);
  terminations_.notify(pid);
}

std::optional<FocusSource::WindowId> FakeFocusSource::focusedWindow(std::int32_t pid) {
  auto it = windows.find(pid);
  if (it == windows.end()) return std::nullopt;
  return it->second;
}

Subscription FakeFocusSource::observeWindows(std::int32_t pid, std::function<void()> callback) {
  if (observersFail) return {};
  ++observersMade;
  const std::uint64_t id = nextObserver_++;
  observers_.emplace(id, std::make_pair(pid, std::move(callback)));
  return Subscription([this, id] { observers_.erase(id); });
}

}  // namespace vexo::test

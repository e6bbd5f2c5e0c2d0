// A focus source whose frontmost application, windows and events a test
// sets by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/FocusSource.h"
#include "support/ObserverList.h"

namespace vexo::test {

class FakeFocusSource final : public FocusSource {
 public:
  // What the source answers; a test sets these freely.
  bool trusted = true;
  // Window observers cannot be made while set.
  bool observersFail = false;
  std::optional<RunningApplication> frontmost;
  // The focused window of each process.
  std::map<std::int32_t, WindowId> windows;

  // How many window observers were made, and for which processes those
  // still alive are.
  int observersMade = 0;
  std::vector<std::int32_t> observedPids() const;

  // `application` becomes frontmost with `window` focused (none: leaves
  // its windows as they are) and the activation is announced.
  void activate(const RunningApplication& application, std::optional<WindowId> window = std::nullopt);
  // Process `pid` focuses `window` (none: no window) and its window
  // observers run, whatever is frontmost.
  void focusWindow(std::int32_t pid, std::optional<WindowId> window);
  // Process `pid` exits: it leaves the frontmost place and the termination
  // is announced.
  void terminate(std::int32_t pid);

  bool isTrusted() override { return trusted; }
  std::optional<RunningApplication> frontmostApplication() override { return frontmost; }
  std::optional<WindowId> focusedWindow(std::int32_t pid) override;
  Subscription observeActivations(std::function<void(const RunningApplication&)> callback) override {
    return activations_.add(std::move(callback));
  }
  Subscription observeTerminations(std::function<void(std::int32_t)> callback) override {
    return terminations_.add(std::move(callback));
  }
  // Observers keep a pointer to this source: it must outlive them.
  Subscription observeWindows(std::int32_t pid, std::function<void()> callback) override;

 private:
  ObserverList<RunningApplication> activations_;
  ObserverList<std::int32_t> terminations_;
  std::map<std::uint64_t, std::pair<std::int32_t, std::function<void()>>> observers_;
  std::uint64_t nextObserver_ = 1;
};

}  // namespace vexo::test

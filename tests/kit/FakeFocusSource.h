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

// The desktop of a FakeFocusSource as a controller opens it: each opening
// gets a view of its own, all showing the one desktop the test drives
// (which must outlive them).
class FakeFocusSourceView final : public FocusSource {
 public:
  explicit FakeFocusSourceView(FakeFocusSource& desktop) : desktop_(desktop) {}
  bool isTrusted() override { return desktop_.isTrusted(); }
  std::optional<RunningApplication> frontmostApplication() override { return desktop_.frontmostApplication(); }
  std::optional<WindowId> focusedWindow(std::int32_t pid) override { return desktop_.focusedWindow(pid); }
  Subscription observeActivations(std::function<void(const RunningApplication&)> callback) override {
    return desktop_.observeActivations(std::move(callback));
  }
  Subscription observeTerminations(std::function<void(std::int32_t)> callback) override {
    return desktop_.observeTerminations(std::move(callback));
  }
  Subscription observeWindows(std::int32_t pid, std::function<void()> callback) override {
    return desktop_.observeWindows(pid, std::move(callback));
  }

 private:
  FakeFocusSource& desktop_;
};

}  // namespace vexo::test

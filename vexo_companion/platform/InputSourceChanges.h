// Changes of the current input source, reported on the main thread, and the
// source as last seen, for the main thread to read without asking.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/InputSourceMonitor.h"
#include "support/Subscription.h"

namespace vexo {

// Fcitx5 announces no change of the focused context's input method on the
// bus, so a worker thread asks the monitor at a light interval, and only
// while someone listens.
//
// Threads: main thread only (subscribing, the subscriptions' destruction,
// current, isPolling, the destructor); callbacks run on the main thread
// through MainQueue. The monitor is asked on a worker of this object's
// own, never on the main thread, and nothing on the main thread waits for
// it: the last unsubscription only tells the worker to stop.
class InputSourceChanges {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  using Callback = std::function<void(const std::optional<InputSource>& source)>;

  // Asks `monitor` every `interval`; null asks InputSourceMonitor::shared()
  // as it is when polling starts.
  explicit InputSourceChanges(std::shared_ptr<InputSourceMonitor> monitor = nullptr,
                              std::chrono::milliseconds interval = kPollInterval);
  // Stops polling and waits for a call to the monitor in progress (one
  // bounded call).
  ~InputSourceChanges();
  InputSourceChanges(const InputSourceChanges&) = delete;
  InputSourceChanges& operator=(const InputSourceChanges&) = delete;

  // The application's instance over the shared monitor, made on first use;
  // lives for the process.
  static InputSourceChanges& shared();

  // Calls `callback` with the new source (nullopt: cannot tell) each time
  // the poll finds a source other than the one current() held: the first
  // answer after polling starts is news too, unless it cannot tell. The
  // first subscription starts polling (the first question goes out at
  // once); destroying the last one stops it. A subscription may outlive
  // this object; a callback may subscribe or unsubscribe.
  Subscription subscribe(Callback callback);

  // The source the poll found last, as the callbacks were told it; nullopt
  // (cannot tell) while nobody listens and until the first answer.
  const std::optional<InputSource>& current() const;

  // Whether polling runs.
  bool isPolling() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexo

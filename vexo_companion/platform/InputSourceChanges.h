// Changes of the current input source, reported on the main thread.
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
// isPolling, the destructor); callbacks run on the main thread through
// MainQueue. The monitor is asked on the worker, never on the main thread.
class InputSourceChanges {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  using Callback = std::function<void(const std::optional<InputSource>& source)>;

  // Asks `monitor` every `interval`; null asks InputSourceMonitor::shared()
  // as it is when polling starts.
  explicit InputSourceChanges(std::shared_ptr<InputSourceMonitor> monitor = nullptr,
                              std::chrono::milliseconds interval = kPollInterval);
  // Stops polling like the last unsubscription.
  ~InputSourceChanges();
  InputSourceChanges(const InputSourceChanges&) = delete;
  InputSourceChanges& operator=(const InputSourceChanges&) = delete;

  // The application's instance over the shared monitor, made on first use.
  static InputSourceChanges& shared();

  // Calls `callback` with the new source (nullopt: cannot tell) each time
  // a poll sees a source other than the previous poll saw. The first
  // subscription starts polling, and its first answer is the baseline that
  // nothing is reported for. Destroying the last subscription stops polling
  // and waits for a call to the monitor in progress (one bounded call). A
  // subscription may outlive this object; a callback may subscribe or
  // unsubscribe.
  Subscription subscribe(Callback callback);

  // Whether the worker runs.
  bool isPolling() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexo

// Fakes of the input-method platform layers: a settable current source and
// a notifier that records its requests; and the scope that installs them
// with the user defaults for a feature controller's tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceChanges.h"
#include "platform/InputSourceMonitor.h"
#include "platform/UserDefaults.h"

namespace vexo {
class EventLoop;
}

namespace vexo::test {

class FakeInputSourceMonitor : public InputSourceMonitor {
 public:
  std::optional<InputSource> current() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    return source_;
  }
  // How often current() has been asked.
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void set(std::optional<InputSource> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }
  // What current() answers now, without counting as a question.
  std::optional<InputSource> peek() {
    std::lock_guard lock(mutex_);
    return source_;
  }

 private:
  std::mutex mutex_;
  std::optional<InputSource> source_;
  int calls_ = 0;
};

class RecordingInputMethodNotifier : public InputMethodNotifier {
 public:
  Delivery post(Request request) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(request);
    return delivery_;
  }
  // What later posts report.
  void setDelivery(Delivery delivery) {
    std::lock_guard lock(mutex_);
    delivery_ = delivery;
  }
  std::vector<Request> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::vector<Request> posted_;
  Delivery delivery_ = Delivery::delivered;
};

// What a feature controller's tests put in place of the settings and the
// input method: user defaults in memory, a current input source the test
// sets ("keyboard-us" at first) and a notifier that records, each installed
// as the process's for the life of the object (declare it before the
// controller); and changes of the input source polled every 2 ms. Requests
// to the input method go out on the flushing worker
// (MacDictionarySync::flushPendingSquirrelNotificationsLater): wait for it
// (settle, changeSourceTo) before looking at what was posted. Main thread
// only.
class FakeInputMethodScope {
 public:
  static inline const InputSource kRime{InputSourceMonitor::kRimeIdentifier, InputSourceMonitor::kRimeIdentifier};
  static inline const InputSource kKeyboard{"keyboard-us", std::nullopt};

  FakeInputMethodScope();
  ~FakeInputMethodScope();
  FakeInputMethodScope(const FakeInputMethodScope&) = delete;
  FakeInputMethodScope& operator=(const FakeInputMethodScope&) = delete;

  // Makes `source` current and runs `loop` until `changes` has told its
  // subscribers (those that subscribed before this call have seen it when
  // it returns), then waits for the flushes they asked for. A fatal
  // failure when that takes too long.
  void changeSourceTo(EventLoop& loop, const InputSource& source);

  // Runs `loop` until `changes` publishes the monitor's source (when
  // someone polls it), then waits for the flushes asked for so far.
  void settle(EventLoop& loop);

  std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
  std::shared_ptr<FakeInputSourceMonitor> monitor = std::make_shared<FakeInputSourceMonitor>();
  std::shared_ptr<RecordingInputMethodNotifier> notifier = std::make_shared<RecordingInputMethodNotifier>();
  InputSourceChanges changes{monitor, std::chrono::milliseconds(2)};
};

}  // namespace vexo::test

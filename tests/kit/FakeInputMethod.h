// Fakes of the input-method platform layers: a settable current source and
// a notifier that records its requests.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceMonitor.h"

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

}  // namespace vexo::test

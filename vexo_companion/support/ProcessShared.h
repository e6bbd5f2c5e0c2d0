// A process-wide object that a host or a test may replace, made on first use.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vexo {

// Thread-safe. `Make` is a callable returning std::shared_ptr<T>; it runs
// under the lock on the first get() after construction or after set(nullptr).
template <class T, class Make>
class ProcessShared {
 public:
  explicit ProcessShared(Make make) : make_(std::move(make)) {}

  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = make_();
    return value_;
  }

  // Replaces the object; nullptr makes the next get() build a fresh one.
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  Make make_;
  std::shared_ptr<T> value_;  // guarded by mutex_
};

}  // namespace vexo

// An RAII handle for a registered callback: destroying it or calling
// reset() unregisters the callback.
#pragma once

#include <functional>
#include <utility>

namespace vexo {

// Threads: the rules of whatever made it (Observable: main thread only).
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  // `cancel` runs once, on reset() or destruction. It must not throw.
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace vexo

// A value the settings window shows: it changes only on the main thread and
// tells its subscribers when it does.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "support/MainQueue.h"
#include "support/Subscription.h"

namespace vexo {

// Threads: main thread only (checked in debug builds by assertMainThread).
template <class T>
class Observable {
 public:
  using Callback = std::function<void(const T&)>;

  explicit Observable(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const {
    assertMainThread("Observable::get");
    return state_->value;
  }

  // Stores `value` and calls the subscribers in the order they subscribed.
  // When T has ==, an equal value changes nothing and calls no one.
  // Callbacks receive the current value: if one sets a newer value, the
  // later ones of this round already see it. A callback may set the value,
  // subscribe (called from the next change on) or unsubscribe anyone (not
  // called again, in this round either).
  void set(T value) {
    assertMainThread("Observable::set");
    if constexpr (std::equality_comparable<T>) {
      if (state_->value == value) return;
    }
    state_->value = std::move(value);
    std::shared_ptr<State> state = state_;  // survives a callback destroying us
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> round(
        state->subscribers.begin(), state->subscribers.end());
    for (auto& [id, callback] : round) {
      if (state->subscribers.count(id) != 0) (*callback)(state->value);
    }
  }

  // Calls `callback` on every later change (not with the current value).
  // The subscription may outlive the Observable.
  Subscription subscribe(Callback callback) {
    assertMainThread("Observable::subscribe");
    std::uint64_t id = state_->nextId++;
    state_->subscribers.emplace(id, std::make_shared<Callback>(std::move(callback)));
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
      if (auto state = weak.lock()) state->subscribers.erase(id);
    });
  }

 private:
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    T value;
    // Shared so a callback stays alive while it unsubscribes itself.
    std::map<std::uint64_t, std::shared_ptr<Callback>> subscribers;
    std::uint64_t nextId = 1;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vexo

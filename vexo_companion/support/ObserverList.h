// Observers registered through handles: destroying the handle unregisters
// the observer. For sources that report changes from any thread (Observable
// is the main-thread-only counterpart).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/Subscription.h"

namespace vexo {

// Thread-safe. notify() runs the observers on the calling thread; the caller
// must hold none of its own locks, since observers may call back into it.
// Once a handle's destruction returns, its observer is not running on any
// other thread and never runs again, so an observer may safely capture an
// object that owns its handle. Destroying the handle inside its own observer
// is allowed; destroying it while holding a lock that the running observer
// waits for deadlocks, as with any blocking unsubscribe.
template <typename... Args>
class ObserverList {
 public:
  using Callback = std::function<void(Args...)>;

  // Registers `callback`; it runs until the returned handle is reset or
  // destroyed. The handle may outlive the list.
  Subscription add(Callback callback) {
    auto entry = std::make_shared<Entry>(std::move(callback));
    {
      std::lock_guard lock(state_->mutex);
      state_->entries.push_back(entry);
    }
    return Subscription([weak = std::weak_ptr<State>(state_), entry = std::move(entry)] {
      {
        std::lock_guard call(entry->callMutex);
        entry->active = false;
      }
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        std::erase(state->entries, entry);
      }
    });
  }

  // Calls every registered observer with `args`, in registration order.
  void notify(const Args&... args) const {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(state_->mutex);
      entries = state_->entries;
    }
    for (const auto& entry : entries) {
      std::lock_guard call(entry->callMutex);
      if (entry->active) entry->callback(args...);
    }
  }

 private:
  struct Entry {
    explicit Entry(Callback c) : callback(std::move(c)) {}
    // Held while the observer runs; recursive so that the observer may
    // destroy its own handle or trigger a nested notification.
    std::recursive_mutex callMutex;
    bool active = true;  // guarded by callMutex
    Callback callback;
  };
  struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vexo

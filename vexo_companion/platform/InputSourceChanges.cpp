#include "platform/InputSourceChanges.h"

#include <cstdint>
#include <map>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "support/MainQueue.h"
#include "support/Sleep.h"

namespace vexo {

// Main thread only; the worker holds it weakly and touches it only through
// tasks it posts to the main thread.
struct InputSourceChanges::State {
  std::shared_ptr<InputSourceMonitor> monitor;
  std::chrono::milliseconds interval;
  // Shared so a callback stays alive while it unsubscribes itself.
  std::map<std::uint64_t, std::shared_ptr<Callback>> subscribers;
  std::uint64_t nextId = 1;
  // Counts polling runs: a change a stopped run found is stale.
  std::uint64_t run = 0;
  std::jthread worker;

  void startPolling(const std::weak_ptr<State>& self) {
    std::shared_ptr<InputSourceMonitor> asked = monitor ? monitor : InputSourceMonitor::shared();
    const std::uint64_t thisRun = ++run;
    worker = std::jthread([asked = std::move(asked), interval = interval, self, thisRun](
                              std::stop_token stop) { poll(stop, *asked, interval, self, thisRun); });
  }

  // Assigning an empty thread asks the old one to stop and joins it.
  void stopPolling() { worker = std::jthread(); }

  static void poll(std::stop_token stop, InputSourceMonitor& monitor, std::chrono::milliseconds interval,
                   const std::weak_ptr<State>& self, std::uint64_t run) {
    std::optional<InputSource> last = monitor.current();
    while (sleepUnlessStopped(interval, stop)) {
      std::optional<InputSource> now = monitor.current();
      if (now == last) continue;
      last = now;
      // No main queue: the program is on its way out.
      MainQueue* queue = MainQueue::sharedOrNull();
      if (queue == nullptr || stop.stop_requested()) continue;
      queue->post([self, run, now = std::move(now)] {
        if (auto state = self.lock(); state && state->run == run) state->publish(now);
      });
    }
  }

  void publish(const std::optional<InputSource>& source) {
    const std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> round(subscribers.begin(),
                                                                                  subscribers.end());
    for (const auto& [id, callback] : round) {
      if (subscribers.count(id) != 0) (*callback)(source);
    }
  }
};

InputSourceChanges::InputSourceChanges(std::shared_ptr<InputSourceMonitor> monitor,
                                       std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
  state_->monitor = std::move(monitor);
  state_->interval = interval;
}

InputSourceChanges::~InputSourceChanges() { state_->stopPolling(); }

InputSourceChanges& InputSourceChanges::shared() {
  static InputSourceChanges* instance = new InputSourceChanges();  // lives for the process
  return *instance;
}

Subscription InputSourceChanges::subscribe(Callback callback) {
  assertMainThread("InputSourceChanges::subscribe");
  const std::uint64_t id = state_->nextId++;
  state_->subscribers.emplace(id, std::make_shared<Callback>(std::move(callback)));
  if (!state_->worker.joinable()) state_->startPolling(state_);
  return Subscription([weak = std::weak_ptr<State>(state_), id] {
    assertMainThread("InputSourceChanges subscription");
    auto state = weak.lock();
    if (!state || state->subscribers.erase(id) == 0) return;
    if (state->subscribers.empty()) state->stopPolling();
  });
}

bool InputSourceChanges::isPolling() const {
  assertMainThread("InputSourceChanges::isPolling");
  return state_->worker.joinable();
}

}  // namespace vexo

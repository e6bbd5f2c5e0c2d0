#include "platform/InputSourceChanges.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "support/MainQueue.h"
#include "support/SerialQueue.h"

namespace vexo {

// Main thread only, but for `latest` and the worker, which its tasks reach
// only through the Run they carry and the tasks they post to the main
// thread.
struct InputSourceChanges::State {
  // What one polling run carries from question to question, on the worker.
  struct Run {
    std::shared_ptr<InputSourceMonitor> monitor;
    std::chrono::milliseconds interval;
    std::uint64_t number;
    // The latest run's number: a run that is no longer the latest stops.
    std::shared_ptr<std::atomic<std::uint64_t>> latest;
    // What this run told the main thread last; none before its first answer.
    std::optional<std::optional<InputSource>> told;
  };

  std::shared_ptr<InputSourceMonitor> monitor;
  std::chrono::milliseconds interval;
  // Shared so a callback stays alive while it unsubscribes itself.
  std::map<std::uint64_t, std::shared_ptr<Callback>> subscribers;
  std::uint64_t nextId = 1;
  std::optional<InputSource> current;
  bool polling = false;
  std::shared_ptr<std::atomic<std::uint64_t>> latest = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Made by the first poll and kept: stopping never waits for it.
  std::unique_ptr<SerialQueue> worker;

  void startPolling(const std::weak_ptr<State>& self) {
    polling = true;
    if (!worker) worker = std::make_unique<SerialQueue>("com.vexoinput.input-source");
    auto run = std::make_shared<Run>(
        Run{monitor ? monitor : InputSourceMonitor::shared(), interval, ++*latest, latest, std::nullopt});
    SerialQueue* queue = worker.get();
    worker->post([run, self, queue] { ask(run, self, *queue); });
  }

  void stopPolling() {
    polling = false;
    ++*latest;
    current.reset();
  }

  // On the worker: one question, its news for the main thread, the next
  // question after the interval.
  static void ask(const std::shared_ptr<Run>& run, const std::weak_ptr<State>& self, SerialQueue& queue) {
    if (run->latest->load() != run->number) return;
    std::optional<InputSource> now = run->monitor->current();
    if (run->latest->load() != run->number) return;
    if (!run->told || *run->told != now) {
      run->told = now;
      // No main queue: the program is on its way out.
      if (MainQueue* main = MainQueue::sharedOrNull()) {
        main->post([self, number = run->number, now = std::move(now)] {
          if (auto state = self.lock(); state && state->latest->load() == number) state->publish(now);
        });
      }
    }
    queue.postAfter(run->interval, [run, self, &queue] { ask(run, self, queue); });
  }

  void publish(const std::optional<InputSource>& source) {
    if (source == current) return;
    current = source;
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

InputSourceChanges::~InputSourceChanges() {
  state_->stopPolling();
  // Runs the question in progress to its end, then joins the worker.
  state_->worker.reset();
}

InputSourceChanges& InputSourceChanges::shared() {
  static InputSourceChanges* instance = new InputSourceChanges();  // lives for the process
  return *instance;
}

Subscription InputSourceChanges::subscribe(Callback callback) {
  assertMainThread("InputSourceChanges::subscribe");
  const std::uint64_t id = state_->nextId++;
  state_->subscribers.emplace(id, std::make_shared<Callback>(std::move(callback)));
  if (!state_->polling) state_->startPolling(state_);
  return Subscription([weak = std::weak_ptr<State>(state_), id] {
    assertMainThread("InputSourceChanges subscription");
    auto state = weak.lock();
    if (!state || state->subscribers.erase(id) == 0) return;
    if (state->subscribers.empty()) state->stopPolling();
  });
}

const std::optional<InputSource>& InputSourceChanges::current() const {
  assertMainThread("InputSourceChanges::current");
  return state_->current;
}

bool InputSourceChanges::isPolling() const {
  assertMainThread("InputSourceChanges::isPolling");
  return state_->polling;
}

}  // namespace vexo

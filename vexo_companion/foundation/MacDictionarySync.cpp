#include "foundation/MacDictionarySync.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceMonitor.h"
#include "platform/UserDefaults.h"
#include "support/MainQueue.h"
#include "support/SerialQueue.h"

namespace vexo {

namespace {

// Never destroyed: a flush may still run while the program ends.
SerialQueue& flusher() {
  static SerialQueue* queue = new SerialQueue("com.vexoinput.pending-requests");
  return *queue;
}

// Whether a flush of each kind (index: onlyWhenSquirrelInactive) is queued
// and not yet begun. It reads the flags when it begins, so it also serves
// whoever asks meanwhile: each ask would otherwise cost its own bounded
// wait on the bus, one after another, and quit waits for all of them.
std::mutex flushQueuedMutex;
bool flushQueued[2] = {false, false};  // flushQueuedMutex

}  // namespace

std::optional<bool> MacDictionarySync::currentInputSourceIsSquirrel() {
  return isSquirrel(InputSourceMonitor::shared()->current());
}

std::optional<bool> MacDictionarySync::isSquirrel(const std::optional<InputSource>& source) {
  if (!source || source->identifier.empty()) return std::nullopt;
  const std::string rime = InputSourceMonitor::kRimeIdentifier;
  // Rime reports its modes as suffixed identifiers.
  if (source->identifier == rime || source->identifier.starts_with(rime + ".")) return true;
  return source->bundleIdentifier == rime;
}

void MacDictionarySync::flushPendingSquirrelNotifications(bool onlyWhenSquirrelInactive) {
  if (onlyWhenSquirrelInactive && currentInputSourceIsSquirrel() != false) return;
  std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  try {
    if (defaults->boolValue(kPendingResourceReloadKey).value_or(false)) {
      InputMethodNotifier::shared()->post(InputMethodNotifier::Request::reload);
      defaults->remove(kPendingResourceReloadKey);
    } else if (defaults->boolValue(kPendingDictionaryMergeKey).value_or(false)) {
      InputMethodNotifier::shared()->post(InputMethodNotifier::Request::sync);
      defaults->remove(kPendingDictionaryMergeKey);
    }
  } catch (const std::exception&) {
    // A flag that could not be cleared stays pending: at worst the request
    // is posted once more later, which the input method takes in its stride.
  }
}

void MacDictionarySync::flushPendingSquirrelNotificationsLater(bool onlyWhenSquirrelInactive) {
  {
    std::lock_guard lock(flushQueuedMutex);
    if (std::exchange(flushQueued[onlyWhenSquirrelInactive], true)) return;
  }
  flusher().post([onlyWhenSquirrelInactive] {
    {
      std::lock_guard lock(flushQueuedMutex);
      flushQueued[onlyWhenSquirrelInactive] = false;
    }
    flushPendingSquirrelNotifications(onlyWhenSquirrelInactive);
  });
}

void MacDictionarySync::waitForPendingFlushes() {
  flusher().sync([] {});
}

MacDictionarySync::MacDictionarySync()
    : self_(std::make_shared<MacDictionarySync*>(this)) {}

MacDictionarySync::~MacDictionarySync() { stop(); }

void MacDictionarySync::stop() {
  if (std::exchange(stopped_, true)) return;
  // Tasks already posted find nobody to run for.
  self_.reset();
  if (MainQueue* queue = MainQueue::sharedOrNull(); queue != nullptr && timer_ != 0) {
    queue->cancel(timer_);
  }
  timer_ = 0;
  // Runs the flushes asked for so far (at most one of them is this
  // instance's tick): after this no task of ours looks for the main queue.
  waitForPendingFlushes();
}

MacDictionarySync& MacDictionarySync::shared() {
  static MacDictionarySync* instance = new MacDictionarySync();  // lives for the process
  return *instance;
}

void MacDictionarySync::start(std::function<void()> sync, std::chrono::milliseconds interval) {
  assertMainThread("MacDictionarySync::start");
  if (timer_ != 0 || stopped_) return;
  sync_ = std::move(sync);
  interval_ = interval;
  tick();
}

void MacDictionarySync::tick() {
  std::weak_ptr<MacDictionarySync*> weak = self_;
  flusher().post([weak] {
    flushPendingSquirrelNotifications(true);
    // No main queue: the program is on its way out.
    if (MainQueue* queue = MainQueue::sharedOrNull()) {
      queue->post([weak] {
        if (auto self = weak.lock()) {
          if ((*self)->sync_) (*self)->sync_();
        }
      });
    }
  });
  arm();
}

void MacDictionarySync::arm() {
  std::weak_ptr<MacDictionarySync*> weak = self_;
  timer_ = MainQueue::shared().postAfter(interval_, [weak] {
    if (auto self = weak.lock()) (*self)->tick();
  });
}

}  // namespace vexo

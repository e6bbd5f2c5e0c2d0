// Signalling the input method: whether it is in use, and the pending
// redeploy and sync requests other parts of the system leave behind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/InputSourceMonitor.h"
#include "support/TimerId.h"

namespace vexo {

// The settings flags that carry requests for the input method. Only
// flushPendingSquirrelNotifications reads and clears them.
inline constexpr std::string_view kPendingResourceReloadKey = "squirrelPendingResourceReload";
inline constexpr std::string_view kPendingDictionaryMergeKey = "squirrelPendingDictionaryMerge";

// The instance part is the library's sync timer: main thread only.
class MacDictionarySync {
 public:
  static constexpr std::chrono::seconds kSyncInterval{60};

  MacDictionarySync();
  // stop().
  ~MacDictionarySync();
  MacDictionarySync(const MacDictionarySync&) = delete;
  MacDictionarySync& operator=(const MacDictionarySync&) = delete;

  // The application's instance.
  static MacDictionarySync& shared();

  // Once per instance (later calls do nothing): flushes the pending
  // requests when the input method is not in use, then calls `sync` (the
  // library status's automatic sync), and repeats both every `interval` on
  // the main queue for as long as the instance lives. The flush asks the
  // input method over the bus, so it runs on the flushing worker (see
  // flushPendingSquirrelNotificationsLater); `sync` runs on the main thread
  // after it.
  void start(std::function<void()> sync, std::chrono::milliseconds interval = kSyncInterval);
  bool isStarted() const { return timer_ != 0; }

  // Stops the timer and waits for the flushing worker to finish what it
  // holds (flushes, each bounded by the bus's time-out); a sync this
  // instance's flush would have asked for is dropped. From then on nothing of this instance
  // runs or reaches the main queue, and start() does nothing. Call it while
  // the main queue still exists: the application does so when it quits,
  // before its queue goes. Later calls do nothing. Main thread only.
  void stop();

  // Whether the input method is the current input source: true, false, or
  // nullopt when it cannot be told. No side effect; never fails. Asks the
  // input method (a bounded wait on the bus): not on the main thread, which
  // reads isSquirrel(InputSourceChanges::current()) instead.
  static std::optional<bool> currentInputSourceIsSquirrel();

  // Whether `source` is the input method: nullopt for a source that cannot
  // be told or names no identifier. Pure; any thread.
  static std::optional<bool> isSquirrel(const std::optional<InputSource>& source);

  // Posts at most one pending request, the redeploy first, and clears its
  // flag after posting. With `onlyWhenSquirrelInactive`, does nothing while
  // the input method is, or may be, in use. Never fails. Waits on the bus
  // (bounded): not on the main thread.
  static void flushPendingSquirrelNotifications(bool onlyWhenSquirrelInactive);

  // flushPendingSquirrelNotifications on the process's flushing worker and
  // returns at once: the main thread's way to flush. Flushes run one at a
  // time, in the order asked for (the sync timer's among them); one asked
  // while a flush of its kind waits to begin is that flush. Any thread.
  static void flushPendingSquirrelNotificationsLater(bool onlyWhenSquirrelInactive);

  // Waits until every flush asked for before the call has run. Not on the
  // main thread in the application (tests wait there for what they asked).
  static void waitForPendingFlushes();

 private:
  void tick();
  void arm();

  std::function<void()> sync_;
  std::chrono::milliseconds interval_{kSyncInterval};
  TimerId timer_ = 0;
  bool stopped_ = false;
  // Tasks hold it weakly, so none runs on a destroyed instance.
  std::shared_ptr<MacDictionarySync*> self_;
};

}  // namespace vexo

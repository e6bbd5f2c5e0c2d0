// The library's one status object: when the two library syncs run (the
// gates and throttles every sync passes), and how they went, as values the
// settings window shows.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "library/sync/LibraryCloud.h"
#include "library/LibraryConflict.h"
#include "library/LibraryResolution.h"
#include "support/Observable.h"

namespace vexo {

class LibraryOperations;

// Main thread only: every field changes there, and sync() and resolve() run
// their steps there. The library work itself runs on the operations'
// workers, so the main thread never waits for it.
class LibraryStatus {
 public:
  // The two syncs a run performs; each blocks its (worker) thread.
  struct Syncs {
    // The resource library's cloud sync with the user's choices so far.
    std::function<void(const std::vector<LibraryResolution>& resolutions, bool automatic,
                       std::stop_token stop)>
        resource;
    // The learned-word sync; false when nothing was done and nothing should
    // be reported.
    std::function<bool(bool automatic, std::stop_token stop)> learned;
  };

  // How long a kind's automatic runs wait after its last attempt.
  static constexpr double kThrottleSeconds = 60;

  // The syncs of `operations` (null: LibraryOperations::shared()), run on
  // its workers; `syncs` replaces them where given.
  explicit LibraryStatus(LibraryOperations* operations = nullptr, Syncs syncs = {});
  ~LibraryStatus();
  LibraryStatus(const LibraryStatus&) = delete;
  LibraryStatus& operator=(const LibraryStatus&) = delete;

  // The application's instance, made on first use (on the main thread).
  static LibraryStatus& shared();

  Observable<bool> busy{false};
  // Outcome lines; "" when there is nothing to say.
  Observable<std::string> resourceMessage;
  Observable<std::string> learnedMessage;
  // Grows after each successful part (and each word deletion), so that
  // views reload.
  Observable<std::int64_t> revision{0};
  // The change made on both sides that waits for the user's choice.
  Observable<std::optional<LibraryConflict>> conflict;

  // The choices handed to the next resource sync.
  const std::vector<LibraryResolution>& resolutions() const;

  // The one entry of every library sync. Returns at once, doing nothing,
  // when the cloud switch is off or a run is in progress; an automatic
  // run also gives way while the input method is, or may be, in use (asked
  // on a worker: the bus may be slow). Otherwise runs the resource part
  // (cloud service only; automatic runs at most once per kThrottleSeconds
  // of its attempts), then the learned part (the server on every run; the
  // cloud like the resource part), and shows their outcomes. `done` runs on
  // the main thread when the call is over, whatever happened. Never throws.
  void sync(bool manual, std::function<void()> done = {});

  // Records the user's choice for the shown conflict (replacing an earlier
  // choice for the same conflict) and syncs manually. Does nothing while a
  // run is in progress or no conflict is shown. `done` as for sync().
  void resolve(bool useLocal, std::function<void()> done = {});

  // Stops the run in progress; what it ends with is not shown.
  void cancel();

  // Whether `error` is a cancellation: Cancelled, a URL-loading error with
  // the cancelled code, a cloud error with the operation-cancelled code;
  // otherwise `stopped` (the run was asked to stop).
  static bool isCancellation(const std::exception_ptr& error, bool stopped);

  // The text of a failed part: the cloud store's account and network
  // states in the library's words, unless the store's error gives a reason
  // of its own; everything else as userFacingMessage.
  static std::string cloudMessage(const std::exception_ptr& error);

 private:
  class Run;

  // Deferred work and cancellations: outcomes that change no message.
  static bool isQuiet(const std::exception_ptr& error, bool stopped);
  void begin(bool manual, std::function<void()> done);
  bool throttled(bool manual, LibraryCloud::Kind kind) const;

  LibraryOperations& operations_;
  Syncs syncs_;
  std::vector<LibraryResolution> resolutions_;
  std::shared_ptr<Run> run_;  // the run in progress
  // Completions hold it weakly, so none lands on a destroyed status.
  std::shared_ptr<LibraryStatus*> self_;
};

}  // namespace vexo

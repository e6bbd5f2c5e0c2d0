#include "library/LibraryStatus.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/Cancelled.h"
#include "foundation/Localization.h"
#include "foundation/MacDictionarySync.h"
#include "foundation/UserFacingMessage.h"
#include "library/sync/LearnedSyncService.h"
#include "library/sync/LibraryCloud.h"
#include "library/LibraryOperations.h"
#include "platform/CloudError.h"
#include "platform/UrlError.h"
#include "platform/UserDefaults.h"
#include "support/WallClock.h"

namespace vexo {

// One sync() that passed its gates, from `busy` true to false.
class LibraryStatus::Run {
 public:
  Run(bool manual, std::function<void()> done) : manual(manual), done(std::move(done)) {}
  const bool manual;
  std::function<void()> done;
  std::stop_source stop;
};

namespace {

// Runs `action` with the status when it still exists.
template <class Action>
auto onStatus(std::weak_ptr<LibraryStatus*> weak, Action action) {
  return [weak = std::move(weak), action = std::move(action)](std::exception_ptr error) mutable {
    if (auto self = weak.lock()) action(**self, error);
  };
}

}  // namespace

LibraryStatus::LibraryStatus(LibraryOperations* operations, Syncs syncs)
    : operations_(operations != nullptr ? *operations : LibraryOperations::shared()),
      syncs_(std::move(syncs)),
      self_(std::make_shared<LibraryStatus*>(this)) {
  LibraryOperations* ops = &operations_;
  if (!syncs_.resource) {
    syncs_.resource = [ops](const std::vector<LibraryResolution>& resolutions, bool automatic,
                            std::stop_token stop) {
      ops->syncResourceLibrary(resolutions, automatic, stop);
    };
  }
  if (!syncs_.learned) {
    syncs_.learned = [ops](bool automatic, std::stop_token stop) {
      return ops->syncLearnedWords(automatic, stop);
    };
  }
}

LibraryStatus::~LibraryStatus() {
  self_.reset();
  cancel();
}

LibraryStatus& LibraryStatus::shared() {
  static LibraryStatus* instance = new LibraryStatus();  // lives for the process
  return *instance;
}

const std::vector<LibraryResolution>& LibraryStatus::resolutions() const {
  assertMainThread("LibraryStatus::resolutions");
  return resolutions_;
}

void LibraryStatus::sync(bool manual, std::function<void()> done) {
  assertMainThread("LibraryStatus::sync");
  const auto passes = [this] { return LibraryCloud::shared().isEnabled() && !busy.get(); };
  if (!passes()) {
    if (done) done();
    return;
  }
  if (manual) {
    LibraryCloud::userStartedSync();
    begin(true, std::move(done));
    return;
  }
  // Automatic work waits while the input method is, or may be, in use.
  auto answer = std::make_shared<std::optional<bool>>();
  operations_.start(
      [answer](std::stop_token) { *answer = MacDictionarySync::currentInputSourceIsSquirrel(); },
      [weak = std::weak_ptr(self_), answer, passes, done = std::move(done)](std::exception_ptr) {
        auto self = weak.lock();
        // A run may have begun while the question was out.
        if (!self || *answer != false || !passes()) {
          if (done) done();
          return;
        }
        (*self)->begin(false, done);
      });
}

bool LibraryStatus::throttled(bool manual, LibraryCloud::Kind kind) const {
  if (manual) return false;
  const double last =
      UserDefaults::standard()->doubleValue(LibraryCloud::attemptKey(kind)).value_or(0);
  return secondsSince1970() - last < kThrottleSeconds;
}

void LibraryStatus::begin(bool manual, std::function<void()> done) {
  busy.set(true);
  auto run = std::make_shared<Run>(manual, std::move(done));
  run_ = run;

  const auto finish = [run](LibraryStatus& status) {
    status.busy.set(false);
    if (status.run_ == run) status.run_.reset();
    if (run->done) run->done();
  };

  const auto learnedPart = [run, finish](LibraryStatus& status) {
    const bool due = LibraryCloud::shared().isEnabled() &&
                     (LearnedSyncService::current() == LearnedSyncService::server ||
                      !status.throttled(run->manual, LibraryCloud::Kind::learned));
    if (!due) {
      finish(status);
      return;
    }
    auto synced = std::make_shared<bool>(false);
    status.operations_.start(
        [learned = status.syncs_.learned, synced, automatic = !run->manual](std::stop_token stop) {
          *synced = learned(automatic, stop);
        },
        onStatus(std::weak_ptr(status.self_),
                 [run, finish, synced](LibraryStatus& status, std::exception_ptr error) {
                   if (!error) {
                     if (*synced) {
                       status.learnedMessage.set("");
                       status.revision.set(status.revision.get() + 1);
                     }
                   } else if (!isQuiet(error, run->stop.stop_requested())) {
                     status.learnedMessage.set(cloudMessage(error));
                   }
                   finish(status);
                 }),
        run->stop.get_token());
  };

  const bool resourceDue = LearnedSyncService::current() == LearnedSyncService::icloud &&
                           !throttled(manual, LibraryCloud::Kind::wordTables);
  if (!resourceDue) {
    learnedPart(*this);
    return;
  }
  operations_.start(
      [resource = syncs_.resource, resolutions = resolutions_,
       automatic = !manual](std::stop_token stop) { resource(resolutions, automatic, stop); },
      onStatus(std::weak_ptr(self_),
               [run, finish, learnedPart](LibraryStatus& status, std::exception_ptr error) {
                 if (!error) {
                   status.resourceMessage.set("");
                   status.conflict.set(std::nullopt);
                   status.resolutions_.clear();
                   status.revision.set(status.revision.get() + 1);
                 } else {
                   try {
                     std::rethrow_exception(error);
                   } catch (const MaintenanceDeferred&) {
                     // The learned part would give way as well.
                     finish(status);
                     return;
                   } catch (const LibraryConflict& conflict) {
                     status.conflict.set(conflict);
                     status.resourceMessage.set("");
                   } catch (...) {
                     if (isCancellation(error, run->stop.stop_requested())) {
                       finish(status);
                       return;
                     }
                     status.resourceMessage.set(cloudMessage(error));
                   }
                 }
                 if (run->stop.stop_requested()) {
                   finish(status);
                   return;
                 }
                 learnedPart(status);
               }),
      run->stop.get_token());
}

void LibraryStatus::resolve(bool useLocal, std::function<void()> done) {
  assertMainThread("LibraryStatus::resolve");
  const std::optional<LibraryConflict>& shown = conflict.get();
  if (busy.get() || !shown) {
    if (done) done();
    return;
  }
  std::erase_if(resolutions_,
                [&](const LibraryResolution& earlier) { return earlier.conflict == *shown; });
  resolutions_.push_back(LibraryResolution{*shown, useLocal});
  sync(true, std::move(done));
}

void LibraryStatus::cancel() {
  if (run_) run_->stop.request_stop();
}

bool LibraryStatus::isCancellation(const std::exception_ptr& error, bool stopped) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const UrlError& urlError) {
    if (urlError.code() == UrlError::kCancelled) return true;
  } catch (const CloudError& cloudError) {
    if (cloudError.code() == CloudError::kOperationCancelled) return true;
  } catch (...) {
  }
  return stopped;
}

bool LibraryStatus::isQuiet(const std::exception_ptr& error, bool stopped) {
  try {
    std::rethrow_exception(error);
  } catch (const MaintenanceDeferred&) {
    return true;
  } catch (...) {
  }
  return isCancellation(error, stopped);
}

std::string LibraryStatus::cloudMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudError& cloudError) {
    // The store's own reason says more than its code: a mistyped address
    // shares its code with a build that has no store configured.
    if (cloudError.reason() != CloudError::Reason::kUnspecified) return userFacingMessage(error);
    switch (cloudError.code()) {
      case CloudError::kNetworkUnavailable:
      case CloudError::kNetworkFailure:
        return localizedString("offlineChanges",
                               "Offline. Changes stay on this device until iCloud is available.");
      case CloudError::kBadContainer:
      case CloudError::kMissingEntitlement:
      case CloudError::kPermissionFailure:
        return localizedString("icloudIsNotConfiguredForThisBuild",
                               "iCloud is not configured for this build.");
      case CloudError::kServiceUnavailable:
      case CloudError::kRequestRateLimited:
      case CloudError::kZoneBusy:
      case CloudError::kServerResponseLost:
        return localizedString("errorCloudUnavailable",
                               "iCloud is temporarily unavailable. Please try again later.");
      case CloudError::kNotAuthenticated:
        return localizedString("signInToSync",
                               "Sign in to iCloud in Settings to sync this library.");
      case CloudError::kQuotaExceeded:
        return localizedString("iCloudStorageFull",
                               "iCloud storage is full. Free space to resume syncing.");
      default:
        break;
    }
  } catch (...) {
  }
  return userFacingMessage(error);
}

}  // namespace vexo

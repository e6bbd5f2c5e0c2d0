#include "screenwords/ScreenWordSuggestions.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "foundation/Localization.h"
#include "foundation/MacDictionarySync.h"
#include "foundation/UserFacingMessage.h"
#include "platform/DisplaySource.h"
#include "platform/FocusSource.h"
#include "platform/InputMethodExitWatch.h"
#include "platform/InputSourceChanges.h"
#include "platform/KeyboardGrab.h"
#include "platform/Locations.h"
#include "platform/LoginSessionWatch.h"
#include "platform/ScreenSleepWatch.h"
#include "platform/UserDefaults.h"
#include "screenwords/CompositionMonitor.h"
#include "screenwords/ScreenWordsInstaller.h"
#include "screenwords/Snapshot.h"
#include "support/MainQueue.h"
#include "support/SerialQueue.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Clock = std::chrono::system_clock;

ScreenWordSuggestions::Parts withDefaults(ScreenWordSuggestions::Parts parts) {
  if (!parts.install) parts.install = [] { return ScreenWordsInstaller::installTranslator(); };
  if (!parts.makeReader) {
    parts.makeReader = [](ScreenReader::Update update, ScreenReader::Status status) {
      return std::make_unique<ScreenReader>(std::move(update), std::move(status));
    };
  }
  if (!parts.warmUp) parts.warmUp = &ScreenReader::warmUp;
  if (!parts.coolDown) parts.coolDown = [] { RecognizerPool::shared()->releaseIdle(); };
  if (!parts.displays) parts.displays = DisplaySource::shared();
  if (!parts.openFocusSource) parts.openFocusSource = &openX11FocusSource;
  if (!parts.watchLoginSession) parts.watchLoginSession = [](auto changed) { return watchLoginSession(std::move(changed)); };
  if (!parts.watchScreensAsleep) parts.watchScreensAsleep = [](auto asleep) { return watchScreensAsleep(std::move(asleep)); };
  if (!parts.watchInputMethodExit) {
    parts.watchInputMethodExit = [](auto exited) { return watchInputMethodExit(std::move(exited)); };
  }
  if (parts.inputSourceChanges == nullptr) parts.inputSourceChanges = &InputSourceChanges::shared();
  if (!parts.clock) parts.clock = &Clock::now;
  return parts;
}

// The display's failures in the words the reader gives them.
[[noreturn]] void rethrowForUser(std::exception_ptr error) { std::rethrow_exception(ScreenReader::forUser(std::move(error))); }

}  // namespace

// The keyboard grab asked on a thread of its own: the question is a round
// trip to X, which waits out any server grab (a screen capture's).
struct ScreenWordSuggestions::GrabCheck {
  std::unique_ptr<KeyboardGrab> grab;  // the queue's thread only
  SerialQueue queue{"Glanceword.grab"};  // destroyed first: no question runs after
};

// Closed in reverse order: the focus source outlives its subscription.
struct ScreenWordSuggestions::Watches {
  Subscription screens;
  std::unique_ptr<FocusSource> focus;
  Subscription activations;
  Subscription inputMethodExit;
  Subscription inputSource;
};

ScreenWordSuggestions::ScreenWordSuggestions(EventLoop& mainLoop) : ScreenWordSuggestions(mainLoop, Parts{}) {}

ScreenWordSuggestions::ScreenWordSuggestions(EventLoop& mainLoop, Parts parts)
    : cacheDirectory(locations::cachesFolder() / "Glanceword"),
      loop_(mainLoop),
      parts_(withDefaults(std::move(parts))),
      self_(std::make_shared<ScreenWordSuggestions*>(this)) {
  assertMainThread("ScreenWordSuggestions");
  isEnabled.set(UserDefaults::standard()->boolValue(kEnabledKey).value_or(false));
}

ScreenWordSuggestions::~ScreenWordSuggestions() {
  self_.reset();
  cancelTick();
  grabCheck_.reset();
}

ScreenWordSuggestions& ScreenWordSuggestions::shared(EventLoop& mainLoop) {
  static ScreenWordSuggestions* instance = new ScreenWordSuggestions(mainLoop);  // lives for the process
  return *instance;
}

void ScreenWordSuggestions::startObserving() {
  assertMainThread("ScreenWordSuggestions::startObserving");
  std::weak_ptr<ScreenWordSuggestions*> weak = self_;
  loginSession_ = parts_.watchLoginSession([weak](bool active) {
    if (auto self = weak.lock()) (*self)->sessionChanged(active);
  });
  resume();
}

void ScreenWordSuggestions::stopObserving() {
  assertMainThread("ScreenWordSuggestions::stopObserving");
  loginSession_.reset();
}

void ScreenWordSuggestions::resume() {
  assertMainThread("ScreenWordSuggestions::resume");
  if (!isEnabled.get() || monitor_) return;
  needsPermission.set(false);
  try {
    start();
  } catch (...) {
    fail(std::current_exception());
  }
}

void ScreenWordSuggestions::setEnabled(bool enabled) {
  assertMainThread("ScreenWordSuggestions::setEnabled");
  if (!enabled) {
    stop();
    isEnabled.set(false);
    needsPermission.set(false);
    storeSwitch(false);
    return;
  }
  isEnabled.set(true);
  // X11 lets every client read the screen: there is nothing to ask for.
  needsPermission.set(false);
  try {
    start();
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  storeSwitch(true);
}

void ScreenWordSuggestions::start() {
  assertMainThread("ScreenWordSuggestions::start");
  if (monitor_) return;
  std::weak_ptr<ScreenWordSuggestions*> weak = self_;
  auto call = [weak](void (ScreenWordSuggestions::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) ((*self)->*method)();
    };
  };

  // First: without a screen to read nothing else is worth doing, and
  // nothing is installed for a feature that cannot run.
  auto watches = std::make_unique<Watches>();
  try {
    watches->screens = parts_.displays->watchChanges(call(&ScreenWordSuggestions::screensChanged));
    try {
      watches->focus = parts_.openFocusSource(loop_);
    } catch (const FocusSourceUnavailable& unavailable) {
      const auto kind = unavailable.reason() == FocusSourceUnavailable::Reason::wayland
                            ? DisplayError::Kind::waylandSession
                            : DisplayError::Kind::noDisplay;
      throw DisplayError(kind, unavailable.what());
    }
  } catch (const DisplayError&) {
    rethrowForUser(std::current_exception());
  }
  watches->activations = watches->focus->observeActivations(
      [focusChanged = call(&ScreenWordSuggestions::focusChanged)](const RunningApplication&) { focusChanged(); });

  const bool changed = parts_.install();
  // Flagged at once: the configuration has changed whether or not the rest
  // of this start succeeds, and a later start would not install (and so
  // not ask) again. A flag left pending goes out with a later flush.
  if (changed) UserDefaults::standard()->setBool(kPendingResourceReloadKey, true);
  auto cache = std::make_unique<Snapshot>(cacheDirectory, MainQueue::shared(), parts_.clock);
  auto monitor = std::make_unique<CompositionMonitor>(cacheDirectory, loop_,
                                                      call(&ScreenWordSuggestions::updateSession));
  watches->inputMethodExit = parts_.watchInputMethodExit(call(&ScreenWordSuggestions::inputMethodExited));
  watches->inputSource =
      parts_.inputSourceChanges->subscribe([weak](const std::optional<InputSource>& source) {
        if (auto self = weak.lock()) (*self)->inputSourceChanged(source);
      });

  watches_ = std::move(watches);
  cache_ = std::move(cache);
  monitor_ = std::move(monitor);
  parts_.warmUp();
  // Held back while the input method is, or may be, in use; an input-source
  // change sends it later.
  if (changed) MacDictionarySync::flushPendingSquirrelNotificationsLater(true);
}

void ScreenWordSuggestions::stop() {
  assertMainThread("ScreenWordSuggestions::stop");
  const bool wasRunning = monitor_ != nullptr;
  if (monitor_) {
    monitor_->stop();
    monitor_.reset();
  }
  stopReader(false);
  if (cache_) {
    cache_->clear();
    cache_.reset();
  }
  watches_.reset();
  waitingReason.set(std::nullopt);
  cancelTick();
  releaseGrabCheck();
  // Joined while the main queue is still there (termination stops here):
  // at most one question to X is under way.
  grabCheck_.reset();
  if (wasRunning) {
    parts_.coolDown();
    // Checked ours when the feature started, and there for the words file
    // and the activity folder only; the next start makes it again. Left
    // when anything else is in it.
    ::rmdir(cacheDirectory.c_str());
  }
}

void ScreenWordSuggestions::fail(const std::exception_ptr& failure) {
  assertMainThread("ScreenWordSuggestions::fail");
  stop();
  isEnabled.set(false);
  needsPermission.set(false);
  storeSwitch(false);
  error.set(userFacingMessage(failure));
}

ScreenWordSuggestions::Verdict ScreenWordSuggestions::judge() {
  std::error_code ignored;
  const bool composing = monitor_ && fs::exists(fs::symlink_status(monitor_->marker(), ignored));
  // Cannot tell counts as no, for the input source and the keyboard grab
  // alike: the screen is read, and words kept, only when surely allowed.
  const bool rime = MacDictionarySync::isSquirrel(parts_.inputSourceChanges->current()) == true;
  Verdict verdict{false, false, std::nullopt};
  if (!sessionActive_) return verdict;
  if (!rime) {
    // The translator makes the marker only while Rime composes: a marker
    // with another input source (or none that Fcitx5 names on this bus)
    // means the two do not see the same Fcitx5.
    if (composing) {
      verdict.waitingReason = localizedString(
          "screenWordsWaitForInputMethod",
          "Screen word suggestions are waiting: Fcitx5 does not report Rime as the input method in use. "
          "Run vexo-companion in the same desktop session as Fcitx5.");
    }
    return verdict;
  }
  // The grab costs a round trip to X: asked only when a session runs or
  // may start. Otherwise all that hangs on the answer is whether a words
  // file kept from a session that ended goes now or at its expiry.
  if (!reader_ && !composing) return {false, true, std::nullopt};
  // The last answer decides; a fresh one is asked for each time.
  askGrab();
  if (!grabbed_) {
    verdict.pending = true;
    return verdict;
  }
  const std::optional<bool> grabbed = *grabbed_;
  const bool allowed = grabbed == false;
  verdict.capture = composing && allowed;
  verdict.keepWords = allowed;
  // A grab that cannot be told means X cannot be asked: nothing the user
  // could do about it here.
  if (composing && grabbed == true) {
    verdict.waitingReason = localizedString(
        "screenWordsWaitForKeyboard",
        "Screen word suggestions are paused while another program holds the keyboard, such as a password "
        "prompt or a screen lock.");
  }
  return verdict;
}

void ScreenWordSuggestions::askGrab() {
  if (grabAsked_) return;
  grabAsked_ = true;
  std::weak_ptr<ScreenWordSuggestions*> weak = self_;
  auto answer = [weak, round = grabRound_](std::optional<bool> grabbed) {
    if (auto self = weak.lock()) (*self)->grabAnswered(grabbed, round);
  };
  if (parts_.askSecureInput) {
    parts_.askSecureInput(std::move(answer));
    return;
  }
  if (!grabCheck_) grabCheck_ = std::make_unique<GrabCheck>();
  grabCheck_->queue.post([check = grabCheck_.get(), answer = std::move(answer)] {
    if (!check->grab) check->grab = std::make_unique<KeyboardGrab>();
    const std::optional<bool> grabbed = check->grab->grabbedByAnotherClient();
    MainQueue::shared().post([answer, grabbed] { answer(grabbed); });
  });
}

void ScreenWordSuggestions::grabAnswered(std::optional<bool> grabbed, std::uint64_t round) {
  assertMainThread("ScreenWordSuggestions::grabAnswered");
  // An answer to a check let go since: nobody waits for it.
  if (round != grabRound_) return;
  grabAsked_ = false;
  const bool changed = !grabbed_ || *grabbed_ != grabbed;
  grabbed_ = grabbed;
  if (changed && monitor_) updateSession();
}

void ScreenWordSuggestions::releaseGrabCheck() {
  if (reader_ || waitingReason.get()) return;
  ++grabRound_;
  grabbed_.reset();
  grabAsked_ = false;
  // The connection closes on the check's thread, which waits for the next
  // capture session.
  if (grabCheck_) grabCheck_->queue.post([check = grabCheck_.get()] { check->grab.reset(); });
}

bool ScreenWordSuggestions::shouldCapture() {
  assertMainThread("ScreenWordSuggestions::shouldCapture");
  return judge().capture;
}

void ScreenWordSuggestions::updateSession() {
  assertMainThread("ScreenWordSuggestions::updateSession");
  Verdict verdict = judge();
  // The keyboard grab's answer comes back here.
  if (verdict.pending) return;
  const bool waiting = verdict.waitingReason.has_value();
  waitingReason.set(std::move(verdict.waitingReason));
  if (!verdict.capture) {
    stopReader(verdict.keepWords);
    // A gate that closed for a moment (an answer that came late, a grab
    // that ends) must not keep this whole composition unread.
    if (waiting && timer_ == 0) armTick();
  } else if (!reader_) {
    startCapture();
  }
  releaseGrabCheck();
}

void ScreenWordSuggestions::startCapture() {
  // The recheck of a waiting composition gives way to the session's tick.
  cancelTick();
  const std::uint64_t session = ++session_;
  std::weak_ptr<ScreenWordSuggestions*> weak = self_;
  reader_ = parts_.makeReader(
      [weak, session](const ScreenReader::Entries& entries) {
        if (auto self = weak.lock()) (*self)->receive(entries, session);
      },
      [weak, session](std::size_t displayCount, std::exception_ptr failure) {
        if (auto self = weak.lock()) (*self)->receive(displayCount, failure, session);
      });
  try {
    screensAsleep_ = parts_.watchScreensAsleep([weak] {
      if (auto self = weak.lock()) (*self)->focusChanged();
    });
  } catch (...) {
    fail(ScreenReader::forUser(std::current_exception()));
    return;
  }
  if (!writeWords()) return;
  reader_->refresh(true);
  armTick();
}

void ScreenWordSuggestions::armTick() {
  std::weak_ptr<ScreenWordSuggestions*> weak = self_;
  timer_ = MainQueue::shared().postAfter(kTickInterval, [weak] {
    if (auto self = weak.lock()) {
      (*self)->timer_ = 0;
      (*self)->tick();
    }
  });
}

void ScreenWordSuggestions::cancelTick() {
  if (timer_ == 0) return;
  if (MainQueue* queue = MainQueue::sharedOrNull()) queue->cancel(timer_);
  timer_ = 0;
}

void ScreenWordSuggestions::tick() {
  assertMainThread("ScreenWordSuggestions::tick");
  if (!reader_) {
    if (waitingReason.get()) updateSession();
    return;
  }
  Verdict verdict = judge();
  // A session runs on an answer already given; none yet changes nothing.
  if (!verdict.capture && !verdict.pending) {
    waitingReason.set(std::move(verdict.waitingReason));
    stopReader(verdict.keepWords);
    if (waitingReason.get() && timer_ == 0) armTick();
    releaseGrabCheck();
    return;
  }
  if (!writeWords()) return;
  if (reader_ && timer_ == 0) armTick();
}

bool ScreenWordSuggestions::writeWords() {
  if (!cache_) return true;
  try {
    cache_->write(parts_.clock());
  } catch (...) {
    fail(std::current_exception());
    return false;
  }
  return true;
}

void ScreenWordSuggestions::receive(const ScreenReader::Entries& entries, std::uint64_t session) {
  assertMainThread("ScreenWordSuggestions::receive");
  if (session != session_) return;
  Verdict verdict = judge();
  if (!verdict.capture && !verdict.pending) {
    waitingReason.set(std::move(verdict.waitingReason));
    stopReader(verdict.keepWords);
    if (waitingReason.get() && timer_ == 0) armTick();
    releaseGrabCheck();
    return;
  }
  if (!cache_) return;
  try {
    cache_->update(entries, parts_.clock());
  } catch (...) {
    fail(std::current_exception());
  }
}

void ScreenWordSuggestions::receive(std::size_t displayCount, const std::exception_ptr& failure,
                                    std::uint64_t session) {
  assertMainThread("ScreenWordSuggestions::receive");
  if (session != session_) return;
  if (displayCount == 0 && failure) fail(failure);
}

void ScreenWordSuggestions::stopReader(bool keepWords) {
  assertMainThread("ScreenWordSuggestions::stopReader");
  if (cache_) cache_->end(parts_.clock(), keepWords);
  if (!reader_) return;
  // Late callbacks of the old reader carry the old number and are dropped.
  ++session_;
  std::unique_ptr<ScreenReader> reader = std::move(reader_);
  cancelTick();
  screensAsleep_.reset();
  releaseGrabCheck();
  reader->stop();
}

void ScreenWordSuggestions::noLongerComposing() {
  // The marker is gone: nobody composes, so nothing waits either.
  waitingReason.set(std::nullopt);
  if (!reader_) cancelTick();
}

void ScreenWordSuggestions::focusChanged() {
  if (monitor_) monitor_->clearMarker();
  noLongerComposing();
  stopReader(false);
}

void ScreenWordSuggestions::sessionChanged(bool active) {
  // Coming back changes nothing else: the next marker event starts capture.
  sessionActive_ = active;
  if (active) return;
  if (monitor_) monitor_->clearMarker();
  noLongerComposing();
  stopReader(false);
  if (cache_) cache_->clear();
}

void ScreenWordSuggestions::inputMethodExited() {
  if (monitor_) monitor_->clearMarker();
  noLongerComposing();
  stopReader(false);
}

void ScreenWordSuggestions::inputSourceChanged(const std::optional<InputSource>& source) {
  if (MacDictionarySync::isSquirrel(source) == true) {
    // Rime as the poll now sees it: a composition that began before the
    // poll caught up is read from now on.
    if (monitor_ && !reader_) updateSession();
    return;
  }
  if (monitor_) monitor_->clearMarker();
  noLongerComposing();
  stopReader(false);
  // A redeploy held back while the input method was in use goes out now.
  if (monitor_) MacDictionarySync::flushPendingSquirrelNotificationsLater(true);
}

void ScreenWordSuggestions::screensChanged() {
  // The reader lists the displays again and replaces what changed.
  if (reader_) reader_->refresh(true);
}

void ScreenWordSuggestions::storeSwitch(bool enabled) {
  try {
    UserDefaults::standard()->setBool(kEnabledKey, enabled);
  } catch (...) {
    error.set(userFacingMessage(std::current_exception()));
  }
}

}  // namespace vexo

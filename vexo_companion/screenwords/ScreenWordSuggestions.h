// The screen word suggestions switch and its session logic. While the
// feature runs it keeps the screen-words translator installed, watches the
// composition marker the translator creates while the user composes, and
// reads the screen only while the user composes with the input method:
// from the marker's creation until it goes, another application becomes
// active, the screens go dark, the input source changes, another client
// grabs the keyboard or the login session is switched away. The words go
// to the words file the translator reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "screenwords/ScreenReader.h"
#include "support/Observable.h"
#include "support/Subscription.h"
#include "support/TimerId.h"

namespace vexo {

class CompositionMonitor;
class DisplaySource;
class EventLoop;
class FocusSource;
class InputSourceChanges;
class Snapshot;
struct InputSource;

// Main thread only: every member, the construction and the destruction.
// Every input (the marker watch, the reader's callbacks, the 1 s tick on
// the main queue, the platform watches, the input source's changes)
// delivers there, and nothing here waits on the bus: the input source is
// the one InputSourceChanges last published, and the watches of the login
// session and of the input method set themselves up on threads of their
// own. Callbacks hold the controller weakly: none lands on a destroyed one,
// and callbacks of an earlier capture session are recognised by their
// session number and dropped.
//
// What runs at rest (the feature on, nobody composing): the marker watch,
// the display and focus watches, the two bus watches and the input-source
// poll. The screen-sleep poll and the keyboard-grab check, each with an X
// connection of its own, run only during a capture session (the grab check
// also while a composition waits on a closed gate, see waitingReason).
//
// On X11 no permission is needed to read the screen: needsPermission stays
// false. A Wayland session, or no X11 display, is refused when the feature
// starts, with the localized text ScreenReader gives such errors.
class ScreenWordSuggestions {
 public:
  // The switch in the user defaults.
  static constexpr std::string_view kEnabledKey = "screenWordSuggestions";
  static constexpr std::chrono::milliseconds kTickInterval{1000};

  // What the controller works with; tests give their own. Empty members
  // take the platform's.
  struct Parts {
    // Installs the translator; true when the input method must redeploy.
    // Empty: ScreenWordsInstaller::installTranslator.
    std::function<bool()> install;
    // Makes the reader of one capture session. Empty: a ScreenReader with
    // its standard services.
    std::function<std::unique_ptr<ScreenReader>(ScreenReader::Update, ScreenReader::Status)> makeReader;
    // Runs after every successful start. Empty: ScreenReader::warmUp
    // (which loads the recognizer once per process).
    std::function<void()> warmUp;
    // Runs when the feature stops: what it kept loaded goes. Empty: the
    // shared recognizer pool lets its idle recognizers go.
    std::function<void()> coolDown;
    // Whose changes make the reader list the displays again. Null:
    // DisplaySource::shared().
    std::shared_ptr<DisplaySource> displays;
    // Opens the window system's focus source on the main loop. Empty:
    // openX11FocusSource.
    std::function<std::unique_ptr<FocusSource>(EventLoop& loop)> openFocusSource;
    // Reports the login session's Active state. Empty: watchLoginSession.
    std::function<Subscription(std::function<void(bool active)>)> watchLoginSession;
    // Reports the screens going dark; opened for each capture session.
    // Empty: watchScreensAsleep (throws DisplayError).
    std::function<Subscription(std::function<void()>)> watchScreensAsleep;
    // Reports the input method quitting. Empty: watchInputMethodExit.
    std::function<Subscription(std::function<void()>)> watchInputMethodExit;
    // Asks whether typing is private now (another client holds the
    // keyboard); the answer, nullopt when it cannot tell (which counts as
    // private), must come later on the main thread, through MainQueue.
    // Empty: a KeyboardGrab asked on a thread of the controller's own, so
    // that the main thread never waits for X (nor for another client's
    // grab of the server); its connection is kept while a capture session
    // runs or a composition waits on a closed gate.
    std::function<void(std::function<void(std::optional<bool> grabbed)> answer)> askSecureInput;
    // Null: InputSourceChanges::shared(). Must outlive the controller.
    InputSourceChanges* inputSourceChanges = nullptr;
    // The time the words file's rows and header are written with. Empty:
    // the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
  };

  // `mainLoop` is the main thread's loop (not owned; it must outlive the
  // controller). Reads the switch from UserDefaults::standard() and places
  // cacheDirectory in the caches folder as the environment names it now.
  // Creates nothing and watches nothing. Throws std::system_error when
  // there is no home folder.
  explicit ScreenWordSuggestions(EventLoop& mainLoop);
  ScreenWordSuggestions(EventLoop& mainLoop, Parts parts);
  // Lets go of every watch and the reader (the marker watch deletes its
  // "enabled" and "composing" as it goes); leaves the words file and the
  // switch as they are (stop() is the way to end the feature).
  ~ScreenWordSuggestions();
  ScreenWordSuggestions(const ScreenWordSuggestions&) = delete;
  ScreenWordSuggestions& operator=(const ScreenWordSuggestions&) = delete;

  // The application's instance, made on first use on `mainLoop`; later
  // calls must name the same loop. Lives for the process.
  static ScreenWordSuggestions& shared(EventLoop& mainLoop);

  // <caches folder>/Glanceword: the words file and the "activity" folder,
  // where the translator looks for them.
  const std::filesystem::path cacheDirectory;

  // The switch as the settings window shows it.
  Observable<bool> isEnabled;
  // Always false on X11, which needs no permission to read the screen.
  Observable<bool> needsPermission;
  // The text of the last failure. Only failures set it; the settings
  // window resets it once shown.
  Observable<std::optional<std::string>> error;
  // While the user composes and a gate the user can do something about
  // keeps the screen unread, why (localized): the input method that Fcitx5
  // reports is not Rime (or Fcitx5 does not answer on this session bus),
  // or another program holds the keyboard. None otherwise. Checked again
  // every second while it stands.
  Observable<std::optional<std::string>> waitingReason;

  // Launch: follows the login session until stopObserving(), then
  // resume(). Call once.
  void startObserving();

  // Termination, after stop(): ends what startObserving() follows (the
  // login session's watch, stopped before this returns), so nothing of this
  // controller posts to the main queue any more. Call before the main
  // queue goes.
  void stopObserving();

  // At launch and whenever the application becomes active: when the switch
  // is on and the feature does not run, start(); a failure goes to fail().
  void resume();

  // The settings toggle. On: shows the switch on, start()s, and stores the
  // switch on; a failure goes to fail() and stores nothing more. Off:
  // stop(), shows and stores the switch off. A failed store shows its error.
  void setEnabled(bool enabled);

  // Does nothing while running. Otherwise, in this order: follows the
  // displays' changes (refusing a Wayland session or a missing display),
  // opens the focus source, installs the translator, makes the words
  // file's writer and the marker watch, and follows the input method's
  // exit and the input source's changes. Only
  // when all of that succeeded does the feature run; the first successful
  // start warms the recognizer up; an installation that changed the input
  // method's configuration asks it to redeploy (held back while it is, or
  // may be, in use).
  // Throws AppError (the platform's texts, the installer's, a folder that
  // is not this user's closed to others) or what installing (YamlError,
  // std::system_error) or making the folders (std::system_error) throws;
  // nothing then runs.
  void start();

  // Ends the feature: the marker watch and every watch start() opened,
  // the capture session (the words file removed at once) and the words
  // file's writer (file deleted); cacheDirectory goes too when nothing
  // else is in it. Changes no switch. Termination calls it.
  void stop();

  // stop(), shows the switch off and the failure, stores the switch off.
  void fail(const std::exception_ptr& failure);

  // The marker watch's handler. When the capture condition holds and no
  // capture session runs, starts one: a new session number, a reader, the
  // screen-sleep watch, a first write of the words file, a refresh of the
  // displays and the 1 s tick. When it does not hold, stops the capture
  // session under the keep rule, and publishes waitingReason when the user
  // composes all the same. A failed write, or screens that cannot be
  // watched, go to fail().
  void updateSession();

  // Every second of a capture session: writes the words file while the
  // capture condition holds, else stops the session under the keep rule.
  // Every second that a composition waits on a closed gate: updateSession.
  void tick();

  // The reader's callbacks, for the capture session `session`; ignored for
  // any other. Entries go to the words file while the capture condition
  // holds (else the session stops under the keep rule). A status with no
  // display captured and an error fails the feature with that error.
  void receive(const ScreenReader::Entries& entries, std::uint64_t session);
  void receive(std::size_t displayCount, const std::exception_ptr& failure, std::uint64_t session);

  // Ends the capture session: the words on screen become departed, and the
  // words file is kept until its header expires (`keepWords`) or removed
  // now. Without a reader only that happens; with one the session number
  // changes too, and the reader, the tick, the screen-sleep watch and the
  // keyboard-grab check stop.
  void stopReader(bool keepWords);

  // The capture condition: the login session is in front, the input method
  // is surely the current input source (as last published), the keyboard
  // is not grabbed by another client (as last answered; until a first
  // answer the condition waits, and the answer decides), the feature runs
  // and the composition marker exists.
  bool shouldCapture();

  // What the controller holds, for tests.
  bool isRunning() const { return monitor_ != nullptr; }
  bool isCapturing() const { return reader_ != nullptr; }
  bool sessionActive() const { return sessionActive_; }
  std::uint64_t session() const { return session_; }
  const CompositionMonitor* monitor() const { return monitor_.get(); }
  const Snapshot* cache() const { return cache_.get(); }

 private:
  // The capture condition, and whether a capture session that stops keeps
  // the words file: exactly when only the marker is missing.
  struct Verdict {
    bool capture;
    bool keepWords;
    std::optional<std::string> waitingReason;
    // The keyboard grab has not been answered yet: nothing is decided, the
    // answer decides.
    bool pending = false;
  };
  Verdict judge();
  // Asks the keyboard grab again unless a question is out.
  void askGrab();
  void grabAnswered(std::optional<bool> grabbed, std::uint64_t round);
  void startCapture();
  void armTick();
  void cancelTick();
  // Lets go of the keyboard-grab check unless a session or a waiting
  // composition still asks it.
  void releaseGrabCheck();
  // Rewrites the words file when due; false when that failed and turned
  // the feature off.
  bool writeWords();
  // After the marker was cleared.
  void noLongerComposing();
  void focusChanged();
  void sessionChanged(bool active);
  void inputMethodExited();
  void inputSourceChanged(const std::optional<InputSource>& source);
  void screensChanged();
  void storeSwitch(bool enabled);

  EventLoop& loop_;
  Parts parts_;

  // What start() opens and stop() closes, other than the monitor and the
  // words file's writer.
  struct Watches;
  std::unique_ptr<Watches> watches_;
  std::unique_ptr<Snapshot> cache_;
  std::unique_ptr<CompositionMonitor> monitor_;  // present exactly while running
  std::unique_ptr<ScreenReader> reader_;         // present exactly while capturing
  // Open with the capture session.
  Subscription screensAsleep_;
  // The keyboard-grab check: its last answer (none: not answered since it
  // started), whether a question is out, and its round, which changes when
  // it is let go, so that a late answer of an earlier round is dropped.
  std::optional<std::optional<bool>> grabbed_;
  bool grabAsked_ = false;
  std::uint64_t grabRound_ = 0;
  // The default check's thread and connection.
  struct GrabCheck;
  std::unique_ptr<GrabCheck> grabCheck_;
  std::uint64_t session_ = 1;
  TimerId timer_ = 0;
  bool sessionActive_ = true;
  Subscription loginSession_;
  // Callbacks hold it weakly, so none lands on a destroyed controller.
  std::shared_ptr<ScreenWordSuggestions*> self_;
};

}  // namespace vexo

// The auto-switch controller: remembers, per application and per window,
// whether the user types English (the input method's ASCII mode) or
// Chinese, and tells the auto-switch processor inside the input method
// which mode to restore whenever the focused application or window
// changes. It installs the processor, follows the focus through
// WindowFocusMonitor, and exchanges three small files with the processor
// in its cache folder:
//   "enabled"  empty; present while the feature runs;
//   "target"   "<session>:<seq>\t<mode>\n", mode "1" English, "0" Chinese,
//              "-" none remembered; <session>:<seq> is new on every line
//              this process writes, so the processor applies each once;
//   "state"    the processor's report of the user's own change,
//              "<1|0>\t<nonce>", renamed into place.
// Fcitx5's own switch of a window between Rime and a keyboard layout (left
// Shift by default, which Rime never hears) is the user's change too: a
// keyboard layout is English, Rime Chinese (InputMethodSwitchFollower).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "autoswitch/AXWindowToken.h"
#include "autoswitch/InputMethodSwitchFollower.h"
#include "autoswitch/WindowFocus.h"
#include "platform/FocusSource.h"
#include "support/FolderWatch.h"
#include "support/Observable.h"
#include "support/Subscription.h"
#include "support/UniqueFd.h"

namespace vexo {

class EventLoop;
class InputSourceChanges;
class WindowFocusMonitor;

// Main thread only: every member, the construction and the destruction.
// The focus source, the folder watch and the input-source changes all
// deliver on the main loop. The controller owns everything that calls it
// back, so no callback outlives it.
class RimeAutoSwitch {
 public:
  enum class InputMode { english, chinese };

  // The switch (Bool) and the per-application memory (text to "en"/"zh").
  static constexpr std::string_view kEnabledKey = "rimeAutoSwitch";
  static constexpr std::string_view kAppModesKey = "rimeAutoSwitchAppModes";
  static constexpr const char* kEnabledName = "enabled";
  static constexpr const char* kTargetName = "target";
  static constexpr const char* kStateName = "state";
  // At most this many windows, and as many processes known by their id
  // only, are remembered; one more empties that memory.
  static constexpr std::size_t kWindowLimit = 512;
  // Another process writes "state": a larger one is no report and is not
  // read. A report is a few dozen bytes.
  static constexpr std::size_t kStateLimit = 1024;

  // What the controller works with; tests give their own.
  struct Parts {
    // Installs the processor; true when the input method must redeploy.
    // Empty: AutoSwitchInstaller::install.
    std::function<bool()> install;
    // Opens the window system's focus source in two halves: the call,
    // on any thread (a launch makes it off the main thread), and the
    // function it returns, on the main loop. Empty: connectFocusSource
    // (X11; AppError without an X11 display).
    std::function<FocusSourceAttach()> connectFocusSource;
    // Null: the controller's own, polling the shared monitor every
    // kFollowInterval while active. Must outlive the controller.
    InputSourceChanges* inputSourceChanges = nullptr;
    InputMethodSwitchFollower::Timing followTiming;
  };

  // How often Fcitx5 is asked for the focused window's input method while
  // the feature runs: its switch is heard within this (and a confirmation).
  static constexpr std::chrono::milliseconds kFollowInterval{200};

  // `mainLoop` is the main thread's loop (not owned; it must outlive the
  // controller). Reads the switch and the per-application memory from
  // UserDefaults::standard(), places cacheDirectory in the caches folder as
  // the environment names it now and draws the session id. Creates
  // nothing. Throws std::system_error when there is no home folder or no
  // random bytes.
  explicit RimeAutoSwitch(EventLoop& mainLoop);
  RimeAutoSwitch(EventLoop& mainLoop, Parts parts);
  // Lets go of the focus source, the folder watch and the input-source
  // subscription; leaves the files and the switch as they are (stop() is
  // the way to turn off).
  ~RimeAutoSwitch();
  RimeAutoSwitch(const RimeAutoSwitch&) = delete;
  RimeAutoSwitch& operator=(const RimeAutoSwitch&) = delete;

  // The application's instance, made on first use on `mainLoop`; later
  // calls must name the same loop. Lives for the process.
  static RimeAutoSwitch& shared(EventLoop& mainLoop);

  // <caches folder>/VexoAutoSwitch.
  const std::filesystem::path cacheDirectory;

  // The switch as the settings window shows it.
  Observable<bool> isEnabled;
  // True while windows may not be read (never under X11, which lets every
  // client read them); modes are then remembered per application only.
  Observable<bool> needsAccessibilityPermission;
  // The text of the last failure. Only failures set it; the settings
  // window resets it once shown.
  Observable<std::optional<std::string>> error;

  // Launch: when the switch is on, activates without prompting. Opening
  // the focus source, installing and preparing the cache folder run on a
  // thread of their own, the rest on the main queue once they are done,
  // so the window is never held by the display or the files; stop(),
  // setEnabled and activate wait for that thread and have the last word.
  // A failure stops the feature, shows and stores the switch off (the
  // next launch starts with it off) and shows the error. Never throws.
  // Call once.
  void start();
  // Whether start()'s work is still under way (its thread, or its end on
  // the main queue).
  bool isStarting() const { return startPending_; }

  // Ends the feature: lets go of the focus source and the folder watch,
  // stops following input-source changes, forgets the current focus and
  // the last report, and removes "enabled", "target" and "state" (also
  // when this run never activated: a crashed run may have left them), then
  // cacheDirectory when nothing else is in it.
  // Window memory, per-application memory and the target sequence stay.
  // Changes no switch. Termination calls it.
  void stop();

  // The settings toggle. On: activates (prompting where the platform
  // prompts), then shows and stores the switch on; on failure stops,
  // shows and stores the switch off and shows the error. Off: stops,
  // shows the switch off and stores it off. A failed store shows its
  // error.
  void setEnabled(bool enabled);

  // Does nothing while active. Otherwise opens the focus source, installs
  // the processor, prepares the cache folder (0700 and ours; "state" and
  // "target" removed, "enabled" written 0600), watches it for reports,
  // follows input-source changes, and starts the window monitor, whose
  // first report writes the first "target" line at once. When the
  // installer changed the input method's configuration, asks it to
  // redeploy, at once unless it is (or may be) in use; else when the
  // input source changes. While active, Fcitx5's switch of the focused
  // window between Rime and a keyboard layout is learned as the user's
  // choice there. `promptForAccessibility` has no effect under
  // X11: there is no permission to ask for.
  // Throws AppError (no X11 display, the installer's texts, a cache folder
  // that is not a folder of this user closed to others) or what
  // installing (YamlError, std::system_error) or preparing the folder
  // (std::system_error) throws; it then leaves the feature stopped. A
  // folder that cannot be watched is no failure: reports are not read.
  void activate(bool promptForAccessibility);

  // Reads "state" now; the folder watch calls it after every change of
  // the folder's entries. A report is the value "1" (English) or "0"
  // (Chinese), a TAB and a nonce, white space around it ignored; one
  // whose nonce was the last one accepted is handled already. An accepted
  // report is learned for the focused window and its application and
  // answered with a new "target" line of its mode; without a focus it is
  // only used up. Anything else (missing, not a regular file, larger than
  // kStateLimit, not UTF-8, another value) is ignored. Does nothing while
  // inactive. Never throws.
  void readState();

  // For the application shell when its own window becomes active (the
  // user may come back from granting a permission): while the switch is
  // on, updates needsAccessibilityPermission and refreshes the monitor.
  void appDidBecomeActive();

  // What the controller holds, for the settings window and tests.
  bool isActive() const { return monitor_ != nullptr; }
  const std::string& sessionID() const { return sessionID_; }
  std::uint64_t targetSeq() const { return targetSeq_; }
  const std::optional<WindowFocus>& currentFocus() const { return currentFocus_; }
  // Whether Fcitx5's switch in the focused window is heard now: it has
  // settled there and Fcitx5 has said what the window is on.
  bool hearsFrontEndSwitch() const { return follower_ && follower_->settled(); }
  const std::unordered_map<AXWindowToken, InputMode>& windowModes() const { return windowModes_; }
  // The stored per-application memory: applications that name themselves.
  const std::map<std::string, InputMode>& appModes() const { return appModes_; }
  // The memory of applications known only by their process ("pid:N"):
  // kept for the life of the process and this run only, never stored.
  const std::unordered_map<std::int32_t, InputMode>& processModes() const { return processModes_; }

 private:
  // What start()'s thread made; the rest of the start runs with it.
  struct Prepared {
    FocusSourceAttach attach;
    bool needsRedeploy = false;
    std::shared_ptr<UniqueFd> folder;
    std::exception_ptr failure;
  };
  void finishStart(const Prepared& prepared);
  // Waits for start()'s thread; its end, still queued, then does nothing.
  void abandonStart();
  void fail(const std::exception_ptr& failure);
  void activateOrThrow();
  // The activation after the focus source, the installer and the folder.
  void finishActivation(std::unique_ptr<FocusSource> source, bool needsRedeploy);
  // cacheDirectory, checked private, emptied of an earlier run's "state"
  // and "target", with "enabled" written; any thread.
  static UniqueFd prepareCacheDirectory(const std::filesystem::path& cacheDirectory);
  void watchState();
  void focusChanged(const WindowFocus& focus);
  void appTerminated(std::int32_t pid);
  void writeTarget(std::optional<InputMode> mode);
  std::optional<InputMode> applicationMode(const WindowFocus& focus) const;
  void rememberApplication(const WindowFocus& focus, InputMode mode);
  void loadAppModes();
  void storeAppModes();
  void storeSwitch(bool enabled);
  void handleInputSourceChange();
  void frontEndSwitched();
  void frontEndLearned(const WindowFocus& focus, bool english);
  void frontEndSettled(bool english);

  EventLoop& loop_;
  std::function<bool()> install_;
  std::function<FocusSourceAttach()> connectFocusSource_;
  InputMethodSwitchFollower::Timing followTiming_;
  std::unique_ptr<InputSourceChanges> ownInputSourceChanges_;
  InputSourceChanges& inputSourceChanges_;

  // Identifies this run in "target"; with targetSeq_, every line is new.
  const std::string sessionID_;
  std::uint64_t targetSeq_ = 0;
  // The mode of the last "target" line written (none: "-" or none yet).
  std::optional<InputMode> lastTarget_;
  std::optional<std::string> lastStateNonce_;
  std::optional<WindowFocus> currentFocus_;
  std::unordered_map<AXWindowToken, InputMode> windowModes_;
  std::map<std::string, InputMode> appModes_;
  std::unordered_map<std::int32_t, InputMode> processModes_;

  // cacheDirectory, checked private, held while active: every file of
  // the exchange is reached through it.
  UniqueFd folder_;
  std::optional<FolderWatch> stateWatch_;
  Subscription inputSourceSubscription_;
  std::unique_ptr<InputMethodSwitchFollower> follower_;  // present exactly while active
  std::unique_ptr<WindowFocusMonitor> monitor_;  // present exactly while active
  // Completions hold it weakly, so none lands on a destroyed controller.
  std::shared_ptr<RimeAutoSwitch*> self_;
  bool startPending_ = false;
  // Last: joined before the rest goes.
  std::jthread starter_;
};

}  // namespace vexo

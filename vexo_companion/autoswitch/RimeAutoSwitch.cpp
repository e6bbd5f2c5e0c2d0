#include "autoswitch/RimeAutoSwitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "autoswitch/AutoSwitchInstaller.h"
#include "autoswitch/OpenFocusSource.h"
#include "autoswitch/WindowFocusMonitor.h"
#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "foundation/MacDictionarySync.h"
#include "foundation/UserFacingMessage.h"
#include "platform/FocusSource.h"
#include "platform/InputSourceChanges.h"
#include "platform/Locations.h"
#include "platform/UserDefaults.h"
#include "support/File.h"
#include "support/MainQueue.h"
#include "support/Text.h"
#include "support/Uuid.h"

namespace vexo {
namespace {

using InputMode = RimeAutoSwitch::InputMode;

constexpr mode_t kFileMode = 0600;

// One report of the processor: its value and nonce.
struct Report {
  std::string_view value;
  std::string_view nonce;
};

// White space and line ends trimmed at both ends, then split at the first
// TAB: the value before it, the nonce (further TABs included) after it.
// Trimming leaves neither piece empty.
std::optional<Report> parseReport(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return Report{text.substr(0, tab), text.substr(tab + 1)};
}

// "state" in the folder, when it is a regular file (no link followed, no
// FIFO waited on) of at most kStateLimit bytes; none otherwise.
std::optional<std::string> readStateFile(int folder) {
  UniqueFd fd(openAtRetrying(folder, RimeAutoSwitch::kStateName,
                             O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > RimeAutoSwitch::kStateLimit) return std::nullopt;
  try {
    return file::readOpenFile(fd.get(), static_cast<std::size_t>(info.st_size), RimeAutoSwitch::kStateLimit,
                              RimeAutoSwitch::kStateName);
  } catch (const std::system_error&) {
    return std::nullopt;  // grew past the limit while read, or a read error
  }
}

// Remembers `mode` under `key`; a new key when the map is full empties it
// first, so the memory never grows past `limit`.
template <class Map>
void rememberBounded(Map& map, const typename Map::key_type& key, InputMode mode, std::size_t limit) {
  if (map.size() >= limit && map.count(key) == 0) map.clear();
  map[key] = mode;
}

void removeExchangeFiles(int folder) {
  for (const char* name : {RimeAutoSwitch::kEnabledName, RimeAutoSwitch::kTargetName, RimeAutoSwitch::kStateName}) {
    ::unlinkat(folder, name, 0);
  }
}

}  // namespace

RimeAutoSwitch::RimeAutoSwitch(EventLoop& mainLoop) : RimeAutoSwitch(mainLoop, Parts{}) {}

RimeAutoSwitch::RimeAutoSwitch(EventLoop& mainLoop, Parts parts)
    : cacheDirectory(locations::cachesFolder() / "VexoAutoSwitch"),
      loop_(mainLoop),
      install_(parts.install ? std::move(parts.install) : std::function<bool()>(&AutoSwitchInstaller::install)),
      connectFocusSource_(parts.connectFocusSource ? std::move(parts.connectFocusSource)
                                                   : std::function<FocusSourceAttach()>(&connectFocusSource)),
      followTiming_(parts.followTiming),
      ownInputSourceChanges_(parts.inputSourceChanges != nullptr
                                 ? nullptr
                                 : std::make_unique<InputSourceChanges>(nullptr, kFollowInterval)),
      inputSourceChanges_(parts.inputSourceChanges != nullptr ? *parts.inputSourceChanges
                                                              : *ownInputSourceChanges_),
      sessionID_(makeUuid().substr(0, 8)),
      self_(std::make_shared<RimeAutoSwitch*>(this)) {
  assertMainThread("RimeAutoSwitch");
  isEnabled.set(UserDefaults::standard()->boolValue(kEnabledKey).value_or(false));
  loadAppModes();
}

RimeAutoSwitch::~RimeAutoSwitch() {
  abandonStart();
  self_.reset();
}

RimeAutoSwitch& RimeAutoSwitch::shared(EventLoop& mainLoop) {
  static RimeAutoSwitch* instance = new RimeAutoSwitch(mainLoop);  // lives for the process
  return *instance;
}

void RimeAutoSwitch::start() {
  assertMainThread("RimeAutoSwitch::start");
  if (!isEnabled.get()) return;
  // Round trips to the display and tens of milliseconds of files (the
  // installer, the folder's fsync) that would hold the window at launch.
  startPending_ = true;
  starter_ = std::jthread([connect = connectFocusSource_, install = install_, folder = cacheDirectory,
                           weak = std::weak_ptr(self_)] {
    Prepared prepared;
    try {
      // First, as in activate(): nothing is installed for a feature that
      // cannot run.
      prepared.attach = connect();
      prepared.needsRedeploy = install();
      prepared.folder = std::make_shared<UniqueFd>(prepareCacheDirectory(folder));
    } catch (...) {
      prepared.failure = std::current_exception();
    }
    // No main queue: the program is on its way out.
    if (MainQueue* queue = MainQueue::sharedOrNull()) {
      queue->post([weak, prepared] {
        if (auto self = weak.lock(); self && (*self)->startPending_) (*self)->finishStart(prepared);
      });
    }
  });
}

void RimeAutoSwitch::finishStart(const Prepared& prepared) {
  starter_.join();
  startPending_ = false;
  try {
    // Flagged whether or not the rest succeeds (as activate() does).
    if (prepared.needsRedeploy) UserDefaults::standard()->setBool(kPendingResourceReloadKey, true);
    if (prepared.failure) std::rethrow_exception(prepared.failure);
    folder_ = std::move(*prepared.folder);
    finishActivation(prepared.attach(loop_), prepared.needsRedeploy);
  } catch (...) {
    fail(std::current_exception());
  }
}

void RimeAutoSwitch::abandonStart() {
  if (starter_.joinable()) starter_.join();
  startPending_ = false;
}

void RimeAutoSwitch::setEnabled(bool enabled) {
  assertMainThread("RimeAutoSwitch::setEnabled");
  abandonStart();
  if (!enabled) {
    stop();
    isEnabled.set(false);
    needsAccessibilityPermission.set(false);
    storeSwitch(false);
    return;
  }
  try {
    activate(true);
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  isEnabled.set(true);
  storeSwitch(true);
}

void RimeAutoSwitch::fail(const std::exception_ptr& failure) {
  stop();
  isEnabled.set(false);
  needsAccessibilityPermission.set(false);
  // Stored off too: a lasting cause (a Wayland session, the Lua plugin
  // gone, a patch conflict) would otherwise bring the same alert back at
  // every launch, with a switch that shows off and cannot be cleared.
  storeSwitch(false);
  error.set(userFacingMessage(failure));
}

void RimeAutoSwitch::activate(bool /*promptForAccessibility: X11 has no permission to ask for*/) {
  assertMainThread("RimeAutoSwitch::activate");
  abandonStart();
  if (monitor_) return;
  try {
    activateOrThrow();
  } catch (...) {
    stop();
    throw;
  }
}

void RimeAutoSwitch::activateOrThrow() {
  // First: without a display to follow nothing else is worth doing, and
  // nothing is installed for a feature that cannot run.
  std::unique_ptr<FocusSource> source = connectFocusSource_()(loop_);
  const bool needsRedeploy = install_();
  // Flagged at once: the configuration has changed whether or not the rest
  // of this activation succeeds, and a later one would not install (and so
  // not ask) again. A flag left pending goes out with a later flush.
  if (needsRedeploy) UserDefaults::standard()->setBool(kPendingResourceReloadKey, true);
  folder_ = prepareCacheDirectory(cacheDirectory);
  finishActivation(std::move(source), needsRedeploy);
}

void RimeAutoSwitch::finishActivation(std::unique_ptr<FocusSource> source, bool needsRedeploy) {
  watchState();
  follower_ = std::make_unique<InputMethodSwitchFollower>(
      loop_, [this] { return inputSourceChanges_.current(); },
      InputMethodSwitchFollower::Callbacks{
          [this](bool) { frontEndSwitched(); },
          [this](const WindowFocus& focus, bool english) { frontEndLearned(focus, english); },
          [this](const WindowFocus&, bool english) { frontEndSettled(english); }},
      followTiming_);
  inputSourceSubscription_ = inputSourceChanges_.subscribe([this](const std::optional<InputSource>& source) {
    handleInputSourceChange();
    if (follower_) follower_->sourceChanged(source);
  });
  needsAccessibilityPermission.set(!source->isTrusted());
  monitor_ = std::make_unique<WindowFocusMonitor>(
      std::move(source), [this](const WindowFocus& focus) { focusChanged(focus); },
      [this](std::int32_t pid) { appTerminated(pid); });
  // Reports the frontmost application at once: the first "target" line.
  monitor_->start();
  // Held back while the input method is, or may be, in use; an input-source
  // change sends it later.
  if (needsRedeploy) MacDictionarySync::flushPendingSquirrelNotificationsLater(true);
}

UniqueFd RimeAutoSwitch::prepareCacheDirectory(const std::filesystem::path& cacheDirectory) {
  UniqueFd folder = file::openPrivateFolder(cacheDirectory);
  if (!folder) {
    throw AppError(localizedFormat(
        "autoSwitchFolderNotPrivate",
        "Auto-switch keeps its files in %@, which must be a folder of yours closed to other users.",
        cacheDirectory.string()));
  }
  // Left from an earlier run, they would speak for windows of then.
  ::unlinkat(folder.get(), kStateName, 0);
  ::unlinkat(folder.get(), kTargetName, 0);
  file::writeFileAtomicallyAt(folder.get(), kEnabledName, "", kFileMode);
  return folder;
}

void RimeAutoSwitch::watchState() {
  try {
    stateWatch_.emplace(cacheDirectory, loop_, [this] { readState(); });
  } catch (const std::system_error&) {
    // The feature runs on without hearing the user's changes.
  }
}

void RimeAutoSwitch::stop() {
  assertMainThread("RimeAutoSwitch::stop");
  abandonStart();
  monitor_.reset();
  follower_.reset();
  stateWatch_.reset();
  inputSourceSubscription_.reset();
  currentFocus_.reset();
  lastStateNonce_.reset();
  lastTarget_.reset();
  if (folder_) {
    removeExchangeFiles(folder_.get());
    folder_.reset();
    // Ours and there for the exchange only; activation makes it again.
    // Left when anything else is in it.
    ::rmdir(cacheDirectory.c_str());
  } else {
    // Not active in this run: whatever an earlier one left must not say
    // the feature is on. The folder is neither made nor followed if a link.
    UniqueFd folder(openRetrying(cacheDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) removeExchangeFiles(folder.get());
  }
}

void RimeAutoSwitch::appDidBecomeActive() {
  assertMainThread("RimeAutoSwitch::appDidBecomeActive");
  if (!isEnabled.get() || !monitor_) return;
  needsAccessibilityPermission.set(!monitor_->source().isTrusted());
  monitor_->refresh();
}

void RimeAutoSwitch::focusChanged(const WindowFocus& focus) {
  currentFocus_ = focus;
  if (follower_) follower_->focusChanged(focus);
  if (focus.window) {
    if (auto it = windowModes_.find(*focus.window); it != windowModes_.end()) {
      writeTarget(it->second);
      return;
    }
  }
  writeTarget(applicationMode(focus));
}

// Fcitx5's keyboard layout gives English by itself; Rime underneath goes
// (back) to Chinese, so that the user's next switch to Rime gives Chinese
// at the first key instead of a mode set for this window earlier.
void RimeAutoSwitch::frontEndSwitched() {
  if (currentFocus_) writeTarget(InputMode::chinese);
}

void RimeAutoSwitch::frontEndLearned(const WindowFocus& focus, bool english) {
  if (currentFocus_ != focus) return;
  const InputMode mode = english ? InputMode::english : InputMode::chinese;
  if (focus.window) rememberBounded(windowModes_, *focus.window, mode, kWindowLimit);
  rememberApplication(focus, mode);
}

void RimeAutoSwitch::frontEndSettled(bool english) {
  // An English target not yet applied would be, at the first key after the
  // user switches this window to Rime: when the layout already gives
  // English, Rime waits in Chinese instead.
  if (english && lastTarget_ == InputMode::english) writeTarget(InputMode::chinese);
}

void RimeAutoSwitch::appTerminated(std::int32_t pid) {
  std::erase_if(windowModes_, [pid](const auto& entry) { return entry.first.pid == pid; });
  // A process's memory ends with it: its id may next name another program.
  processModes_.erase(pid);
}

void RimeAutoSwitch::readState() {
  if (!folder_) return;
  const std::optional<std::string> content = readStateFile(folder_.get());
  if (!content || !text::isValidUtf8(*content)) return;
  const std::optional<Report> report = parseReport(*content);
  if (!report) return;
  if (lastStateNonce_ == report->nonce) return;  // handled already
  InputMode mode;
  if (report->value == "1") {
    mode = InputMode::english;
  } else if (report->value == "0") {
    mode = InputMode::chinese;
  } else {
    return;  // not a report: its nonce may still come with a valid value
  }
  lastStateNonce_ = std::string(report->nonce);
  // Nothing focused: the report is used up and nothing is learned.
  if (!currentFocus_) return;
  if (currentFocus_->window) rememberBounded(windowModes_, *currentFocus_->window, mode, kWindowLimit);
  rememberApplication(*currentFocus_, mode);
  // Every accepted report is answered with a new line: the processor
  // then holds the mode it reported as applied.
  writeTarget(mode);
}

void RimeAutoSwitch::writeTarget(std::optional<InputMode> mode) {
  ++targetSeq_;
  lastTarget_ = mode;
  if (!folder_) return;
  std::string line = sessionID_ + ":" + std::to_string(targetSeq_) + "\t";
  line += !mode ? '-' : *mode == InputMode::english ? '1' : '0';
  line += '\n';
  try {
    file::writeFileAtomicallyAt(folder_.get(), kTargetName, line, kFileMode);
  } catch (const std::exception&) {
    // The next focus change writes again.
  }
}

std::optional<InputMode> RimeAutoSwitch::applicationMode(const WindowFocus& focus) const {
  if (focus.identifiedByProcess) {
    auto it = processModes_.find(focus.pid);
    if (it == processModes_.end()) return std::nullopt;
    return it->second;
  }
  auto it = appModes_.find(focus.bundleID);
  if (it == appModes_.end()) return std::nullopt;
  return it->second;
}

void RimeAutoSwitch::rememberApplication(const WindowFocus& focus, InputMode mode) {
  if (focus.identifiedByProcess) {
    // "pid:N" names one run of one process: never stored, and forgotten
    // when it exits. Process 0 is no process (a remote client's windows):
    // nothing ties its windows to one program.
    if (focus.pid != 0) rememberBounded(processModes_, focus.pid, mode, kWindowLimit);
    return;
  }
  const auto [it, added] = appModes_.try_emplace(focus.bundleID, mode);
  if (!added && it->second == mode) return;
  it->second = mode;
  storeAppModes();
}

void RimeAutoSwitch::loadAppModes() {
  // Absent, or any value that is not text: nothing is remembered.
  const std::optional<std::map<std::string, std::string>> stored =
      UserDefaults::standard()->stringMap(kAppModesKey);
  if (!stored) return;
  for (const auto& [application, value] : *stored) {
    if (value == "en") {
      appModes_.emplace(application, InputMode::english);
    } else if (value == "zh") {
      appModes_.emplace(application, InputMode::chinese);
    }
  }
}

void RimeAutoSwitch::storeAppModes() {
  std::map<std::string, std::string> values;
  for (const auto& [application, mode] : appModes_) {
    values.emplace(application, mode == InputMode::english ? "en" : "zh");
  }
  try {
    UserDefaults::standard()->setStringMap(kAppModesKey, values);
  } catch (const std::exception&) {
    // Kept in memory for this run; the next change stores the whole map
    // again.
  }
}

void RimeAutoSwitch::storeSwitch(bool enabled) {
  try {
    UserDefaults::standard()->setBool(kEnabledKey, enabled);
  } catch (...) {
    error.set(userFacingMessage(std::current_exception()));
  }
}

void RimeAutoSwitch::handleInputSourceChange() {
  // The flush itself holds back while the input method is, or may be, the
  // current source; a redeploy held back at activation goes out once it
  // is not.
  if (isEnabled.get()) MacDictionarySync::flushPendingSquirrelNotificationsLater(true);
}

}  // namespace vexo

#include "library/LibraryOperations.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/Localization.h"
#include "foundation/MacDictionarySync.h"
#include "library/sync/DictionarySync.h"
#include "library/sync/ICloudDictionarySync.h"
#include "library/learned/LearnedFolder.h"
#include "library/sync/LearnedSyncService.h"
#include "library/sync/LibraryCloud.h"
#include "library/LibraryInstallation.h"
#include "library/LibraryPolicy.h"
#include "library/learned/RimeSnapshotExport.h"
#include "library/SelectionFiles.h"
#include "library/sync/SyncKeychain.h"
#include "platform/InputMethodNotifier.h"
#include "platform/Locations.h"
#include "platform/UserDefaults.h"
#include "support/File.h"
#include "support/MainQueue.h"
#include "support/Sleep.h"
#include "support/Text.h"
#include "support/Url.h"
#include "support/Uuid.h"
#include "yaml/YamlParser.h"

namespace vexo {
namespace fs = std::filesystem;
namespace {

// installation.yaml is a few lines; anything near this is not Rime's.
constexpr std::size_t kSettingsLimit = 1 << 20;
constexpr std::string_view kStringTag = "tag:yaml.org,2002:str";

AppError exportBeforeEditing() {
  return AppError(localizedString(
      "exportBeforeEditing", "Run Rime's Sync user data command once before editing learned words."));
}

// The input method's dictionary databases: the visible folders of the data
// folder named "<dictionary>.userdb", in listing order. A link is not
// followed: the front end keeps its databases as real folders.
std::vector<std::string> dictionaryDatabases(const fs::path& dataFolder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dataFolder)) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    if (name.starts_with(".") || path.extension() != ".userdb") continue;
    if (!entry.is_directory() || entry.is_symlink()) continue;
    names.push_back(path.stem().string());
  }
  return names;
}

// The "installation_id" of the data folder's settings, or nullopt when it
// names none as text.
std::optional<std::string> installationID(const fs::path& dataFolder) {
  const fs::path settings = dataFolder / "installation.yaml";
  std::optional<std::string> bytes = file::readFile(settings, kSettingsLimit);
  if (!bytes) {
    throw std::system_error(ENOENT, std::generic_category(), settings.string());
  }
  if (!text::isValidUtf8(*bytes)) {
    throw AppError(localizedString("thisFileIsNotUTF8Text", "This file is not UTF-8 text."));
  }
  std::optional<YamlNode> root = parseYAML(*bytes);
  bool settingsMap = root && root->isMapping();
  if (settingsMap) {
    for (const YamlNode::Pair& pair : root->pairs()) {
      if (!pair.key.isScalar() || pair.key.tag() != kStringTag) settingsMap = false;
    }
  }
  if (!settingsMap) {
    throw AppError(localizedString("expectedAYAMLSettingsMap", "Expected a YAML settings map."));
  }
  const YamlNode* id = root->lookup("installation_id");
  // A bare number is not an id the front end wrote.
  if (id == nullptr || !id->isScalar() || id->tag() != kStringTag) return std::nullopt;
  return *id->text();
}

// True when the input method is, or may be, the current input source.
bool inputMethodMayBeInUse() { return MacDictionarySync::currentInputSourceIsSquirrel() != false; }

void pause(std::chrono::milliseconds duration, std::stop_token stop) {
  if (!sleepUnlessStopped(duration, stop)) throw Cancelled();
}

void throwIfStopped(std::stop_token stop) {
  if (stop.stop_requested()) throw Cancelled();
}

// Asks the input method to sync with no wait: the front end without a sync
// folder gets the request as it is, and nobody's answer is awaited.
void requestWithoutWaiting(bool automatic, std::stop_token stop) {
  for (int attempt = 0;; ++attempt) {
    std::optional<LibraryInstallation> installation;
    try {
      installation = LibraryInstallation::detect();
    } catch (const std::exception&) {
      if (attempt == 3) throw;
    }
    if (installation) {
      if (!installation->squirrel) return;
      if (automatic && inputMethodMayBeInUse()) throw MaintenanceDeferred();
      InputMethodNotifier::shared()->post(InputMethodNotifier::Request::sync);
      return;
    }
    // Detection may fail while the front end rewrites its settings.
    pause(std::chrono::milliseconds(100 * (attempt + 1)), stop);
  }
}

}  // namespace

LibraryOperations::LibraryOperations() : LibraryOperations(Environment{}) {}

LibraryOperations::LibraryOperations(Environment environment)
    : environment_(std::move(environment)) {}

LibraryOperations::~LibraryOperations() { shutdown(); }

void LibraryOperations::shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    workers.swap(workers_);  // iterators stay valid: a worker marks its own entry
  }
  // Outside the lock: the stop callbacks of the work run here.
  stopAll_.request_stop();
  workers.clear();  // joins
}

LibraryOperations& LibraryOperations::shared() {
  static LibraryOperations* instance = new LibraryOperations();  // lives for the process
  return *instance;
}

void LibraryOperations::reapFinished() {
  workers_.remove_if([](const Worker& worker) { return worker.finished; });
}

void LibraryOperations::start(std::function<void(std::stop_token)> work, Completion done,
                              std::stop_token stop) {
  std::lock_guard lock(mutex_);
  if (shutDown_) return;
  reapFinished();
  auto worker = workers_.emplace(workers_.end());
  // The entry is filled in under the lock the thread takes to mark it, so
  // the thread never sees it half made.
  worker->thread = std::jthread([this, worker, work = std::move(work), done = std::move(done),
                                 stop, all = stopAll_.get_token()](std::stop_token own) {
    std::stop_source source;
    auto relay = [&source] { source.request_stop(); };
    std::stop_callback byCaller(stop, relay);
    std::stop_callback byOwner(all, relay);
    std::stop_callback byThread(own, relay);
    std::exception_ptr error;
    try {
      work(source.get_token());
    } catch (...) {
      error = std::current_exception();
    }
    if (done) {
      if (MainQueue* queue = MainQueue::sharedOrNull()) {
        queue->post([done, error] { done(error); });
      }
    }
    std::lock_guard marked(mutex_);
    worker->finished = true;
  });
}

void LibraryOperations::postSquirrelSync() {
  if (InputMethodNotifier::shared()->post(InputMethodNotifier::Request::sync) ==
      InputMethodNotifier::Delivery::noReceiver) {
    // No input method runs to export anything: waiting could only time out.
    throw AppError(RimeSnapshotExport::didNotFinishMessage());
  }
}

void LibraryOperations::requestRimeSync(bool automatic, std::stop_token stop) {
  throwIfStopped(stop);
  const LibraryInstallation installation = LibraryInstallation::detect();
  const std::optional<fs::path>& syncFolder = installation.library.learned;
  if (!installation.squirrel || !syncFolder) {
    requestWithoutWaiting(automatic, stop);
    return;
  }
  const std::vector<std::string> names = dictionaryDatabases(installation.library.profile);
  if (names.empty()) return;

  const std::optional<std::string> id = installationID(installation.library.profile);
  const auto snapshotPath = [&](const std::string& name) {
    return *id + "/" + name + ".userdb.txt";
  };
  if (!id || !library::isLearnedPath(std::string(library::kLearnedPrefix) + snapshotPath("x"))) {
    throw exportBeforeEditing();
  }
  std::map<fs::path, std::string> waitSet;
  for (const std::string& name : names) {
    const std::string relative = snapshotPath(name);
    // A database whose name no snapshot path can carry is never listed nor
    // synced; waiting for it would only fail every export.
    if (!library::isLearnedPath(std::string(library::kLearnedPrefix) + relative)) continue;
    waitSet.emplace(RimeLibrary::safeURL(relative, *syncFolder), name);
  }
  if (waitSet.empty()) return;

  if (automatic && inputMethodMayBeInUse()) throw MaintenanceDeferred();
  throwIfStopped(stop);
  RimeSnapshotExport::wait(std::move(waitSet), environment_.exportTimeout, postSquirrelSync, stop);
}

void LibraryOperations::requestDictionaryMerge(bool automatic, std::stop_token stop) {
  const LibraryInstallation installation = LibraryInstallation::detect();
  if (!installation.squirrel) {
    requestRimeSync(automatic, stop);
    return;
  }
  UserDefaults::standard()->setBool(kPendingDictionaryMergeKey, true);
  MacDictionarySync::flushPendingSquirrelNotifications(automatic);
}

bool LibraryOperations::syncLearnedWords(bool automatic, std::stop_token stop) {
  const LibraryInstallation installation = LibraryInstallation::detect();
  const std::optional<fs::path>& syncFolder = installation.library.learned;
  if (!syncFolder) return true;
  const auto prepare = [this, automatic, stop] { requestRimeSync(automatic, stop); };
  const auto finishMerge = [this, automatic, stop] { requestDictionaryMerge(automatic, stop); };

  if (LearnedSyncService::current() == LearnedSyncService::icloud) {
    const ICloudDictionarySync adapter{*syncFolder};
    LibraryCloud::Operations operations{
        .snapshot = [&] { return adapter.snapshot(prepare); },
        .validate = &ICloudDictionarySync::validate,
        .apply = [&](const FilesMap& base,
                     const FilesMap& next) { adapter.apply(base, next, finishMerge); },
    };
    cloud().sync(LibraryCloud::Kind::learned, *syncFolder, {}, operations, stop);
    return true;
  }

  if (!LearnedSyncService::serverSyncEnabled()) return true;
  const std::string server =
      UserDefaults::standard()->string("server").value_or(DictionarySync::defaultServerURL());
  const std::string key = SyncKeychain::read(SyncKeychain::query()).value_or("");
  if (!Url::parse(server) || key.empty()) {
    // Nothing to sync with: the user who asked hears why; the timer stays quiet.
    if (!automatic) throw AppError(DictionarySync::invalidCredentialsMessage());
    return false;
  }
  DictionarySync sync;
  sync.server = server;
  sync.key = key;
  sync.root = *syncFolder;
  sync.limit = kServerSnapshotLimit;
  sync.run(prepare, finishMerge, stop);
  return true;
}

void LibraryOperations::syncResourceLibrary(const std::vector<LibraryResolution>& resolutions,
                                            bool automatic, std::stop_token stop) {
  const LibraryInstallation installation = LibraryInstallation::detect();
  const fs::path profile = installation.library.profile;
  const fs::path storage = resourceStorageFolder();
  LibraryCloud::Operations operations{
      .snapshot = [&] { return library::loadSelectionFiles(profile); },
      .validate = &library::validateSelectionFiles,
      .apply =
          [&](const FilesMap& expected, const FilesMap& next) {
            applyResourceLibrary(expected, next, profile, installation, automatic);
          },
  };
  cloud().sync(LibraryCloud::Kind::wordTables, storage, resolutions, operations, stop);
}

fs::path LibraryOperations::resourceStorageFolder() {
  return locations::applicationSupportFolder() / "vexo-companion" / "LibraryCloud";
}

void LibraryOperations::applyResourceLibrary(const FilesMap& expected, const FilesMap& next,
                                             const fs::path& profile,
                                             const LibraryInstallation& installation,
                                             bool automatic) {
  if (LibraryInstallation::detect().library.profile != profile) {
    throw AppError(
        localizedString("activeProfileChanged", "The active profile changed. Try again."));
  }
  const LibraryInstallation::WriteBatch writes =
      library::applySelectionFiles(profile, expected, next);
  LibraryInstallation::ExpectedFiles expectedByName;
  for (const auto& [path, file] : expected) {
    expectedByName.emplace(fs::path(path).filename().string(), file);
  }
  LibraryInstallation::writeFiles(writes, expectedByName);

  // Rime takes lines added at the end of a selection file as they come;
  // anything else needs a redeploy.
  bool reload = false;
  for (const auto& [target, contents] : writes) {
    const std::string name = target.filename().string();
    const auto now = next.find(name);
    const auto before = expected.find(name);
    const std::string_view old =
        before == expected.end() ? std::string_view() : std::string_view(before->second.data);
    if (now == next.end() || !now->second.data.starts_with(old)) {
      reload = true;
      break;
    }
  }
  if (!reload || !installation.squirrel) return;
  UserDefaults::standard()->setBool(kPendingResourceReloadKey, true);
  MacDictionarySync::flushPendingSquirrelNotifications(automatic);
}

void LibraryOperations::deleteLearnedWord(std::string_view word, std::stop_token stop) {
  requestRimeSync(false, stop);
  const LibraryInstallation installation = LibraryInstallation::detect();
  const FilesMap files = library::readLearnedFiles(installation.library.learned);

  std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  const std::string editor = defaults->string(kEditorIDKey).value_or("editor-" + makeUuid());
  defaults->setString(kEditorIDKey, editor);

  const FilesMap edited = deletingWord(word, files, editor);
  installation.applyLearned(edited, files);
  // The input method imports the editor snapshots and exports afresh.
  requestRimeSync(false, stop);
}

LibraryCloud& LibraryOperations::cloud() const {
  return environment_.cloud != nullptr ? *environment_.cloud : LibraryCloud::shared();
}

}  // namespace vexo

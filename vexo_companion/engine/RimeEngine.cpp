#include "engine/RimeEngine.h"

#include <glog/logging.h>
#include <rime_levers_api.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "engine/RimeEngineLinks.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// librime keeps one service per process, so one engine may run at a time.
std::mutex gRuntimeMutex;
bool gRuntimeTaken = false;  // guarded by gRuntimeMutex
bool gLoggingSetUp = false;  // guarded by gRuntimeMutex

// "plugins" loads Debian's lua and octagram plugins; it stands where a build
// with those modules linked in would name "lua" and "octagram".
const char* kModules[] = {"default", "levers", "plugins", nullptr};

constexpr std::size_t kPathBufferSize = 1024;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool inFamily(std::string_view schema, std::string_view family) {
  return schema == family ||
         (startsWith(schema, family) && schema.size() > family.size() && schema[family.size()] == '_');
}

// librime's setup initialises glog every time, and glog aborts on a second
// initialisation: only the first setup of the process may name the app.
// glog writes log files to /tmp when no folder is given; the engine's log
// belongs on standard error only.
bool claimLoggingSetup() {
  std::lock_guard lock(gRuntimeMutex);
  if (gLoggingSetUp || google::IsGoogleLoggingInitialized()) return false;
  gLoggingSetUp = true;
  FLAGS_logtostderr = true;
  return true;
}

}  // namespace

std::unique_ptr<RimeEngine> RimeEngine::create(const fs::path& shared, const fs::path& user) {
  return create(shared, user, systemRimeApiTable());
}

std::unique_ptr<RimeEngine> RimeEngine::create(const fs::path& shared, const fs::path& user,
                                               RimeApiTable* api) {
  std::unique_ptr<RimeEngine> engine(new RimeEngine(api));
  if (!api || !engine->start(shared, user)) return nullptr;  // the destructor gives back
  return engine;
}

bool RimeEngine::start(const fs::path& shared, const fs::path& user) {
  std::error_code error;
  fs::create_directories(user, error);
  if (error) return false;
  try {
    lock_ = file::FileLock::tryLock(user / "engine.lock");
  } catch (const std::system_error&) {
    return false;
  }
  if (!lock_) return false;
  {
    std::lock_guard lock(gRuntimeMutex);
    if (gRuntimeTaken) return false;
    gRuntimeTaken = true;
    ownsRuntime_ = true;
  }
  fs::create_directory(user / "build", error);
  if (error) return false;
  try {
    rime_links::linkSharedData(shared, user);
  } catch (const std::system_error&) {
    return false;
  }

  user_ = user.string();
  shared_ = shared.string();
  api_ = table_;
  RimeTraits traits{};
  RIME_STRUCT_INIT(RimeTraits, traits);
  traits.shared_data_dir = shared_.c_str();
  traits.user_data_dir = user_.c_str();
  traits.distribution_name = nullptr;
  traits.distribution_code_name = "VexoInput";
  traits.distribution_version = "1";
  traits.app_name = claimLoggingSetup() ? "vexo.input" : nullptr;
  traits.modules = kModules;
  traits.min_log_level = 2;  // errors only
  traits.log_dir = "";
  traits.prebuilt_data_dir = nullptr;
  traits.staging_dir = nullptr;
  api_->base.setup(&traits);
  api_->base.initialize(&traits);

  struct stat info {};
  if (::stat((user / "installation.yaml").c_str(), &info) == 0) return true;
  return api_->base.run_task("installation_update");
}

RimeEngine::~RimeEngine() { close(); }

void RimeEngine::close() {
  if (api_) {
    closePreview();
    if (session_) api_->base.destroy_session(session_);
    session_ = 0;
    api_->base.finalize();
    api_ = nullptr;
  }
  if (ownsRuntime_) {
    std::lock_guard lock(gRuntimeMutex);
    gRuntimeTaken = false;
    ownsRuntime_ = false;
  }
  lock_.reset();  // closing the descriptor releases the flock
}

void RimeEngine::closePreview() {
  if (api_ && previewSession_) api_->base.destroy_session(previewSession_);
  previewSession_ = 0;
}

bool RimeEngine::openSession(std::string_view schema) {
  if (!api_) return false;
  closePreview();
  if (session_) api_->base.destroy_session(session_);
  schema_ = std::string(schema);
  provisionalSelection_ = false;
  pendingCommit_.clear();
  outputTransform_.reset();
  session_ = api_->base.create_session();
  const bool selected = session_ != 0 && api_->base.select_schema(session_, schema_.c_str());
  setLearningEnabled(false);
  return selected;
}

void RimeEngine::setTraditional(bool traditional) {
  traditional_ = traditional;
  applyTraditional(traditional, session_);
  applyTraditional(traditional, previewSession_);
}

void RimeEngine::applyTraditional(bool traditional, RimeSessionId session) {
  if (!api_ || session == 0) return;
  auto set = [&](const char* option, bool on) {
    api_->base.set_option(session, option, on ? True : False);
  };
  if (inFamily(schema_, "wanxiang")) {
    set("s2hk", false);
    set("s2tw", false);
    set("s2s", !traditional);
    set("s2t", traditional);
  } else if (inFamily(schema_, "ice")) {
    set("traditionalization", traditional);
  } else if (schema_ == "double_pinyin_flypy" || schema_ == "luna_pinyin_simp") {
    set("simplification", !traditional);
    set("zh_hant_hk", false);
    set("zh_hant_tw", false);
    set("zh_hant", traditional);
    set("zh_hans", !traditional);
    // Debian's luna_pinyin_simp switches its simplifier with "zh_simp".
    set("zh_simp", !traditional);
  } else {
    outputTransform_ = traditional ? "Simplified-Traditional" : "Traditional-Simplified";
  }
}

std::map<std::string, std::string> RimeEngine::schemas() {
  std::map<std::string, std::string> result;
  if (!api_) return result;
  RimeSchemaList list{};
  if (!api_->base.get_schema_list(&list)) return result;
  for (std::size_t i = 0; list.list && i < list.size; ++i) {
    const RimeSchemaListItem& item = list.list[i];
    if (item.schema_id) result[item.schema_id] = item.name ? item.name : "";
  }
  api_->base.free_schema_list(&list);
  return result;
}

bool RimeEngine::deploy() { return api_ && api_->base.deploy(); }

bool RimeEngine::sync() {
  if (!api_) return false;
  closePreview();
  if (session_) api_->base.destroy_session(session_);
  session_ = 0;
  if (!api_->base.run_task("installation_update")) return false;
  if (!restoreMissingUserDicts()) return false;
  return api_->base.run_task("user_dict_sync");
}

bool RimeEngine::restoreMissingUserDicts() {
  char buffer[kPathBufferSize] = {};
  if (rimeApiHas(*api_, &RimeApiTable::get_sync_dir_s)) {
    api_->get_sync_dir_s(buffer, sizeof buffer);
  } else if (const char* dir = api_->base.get_sync_dir ? api_->base.get_sync_dir() : nullptr) {
    const std::size_t length = ::strnlen(dir, sizeof buffer);
    std::memcpy(buffer, dir, length < sizeof buffer ? length + 1 : sizeof buffer);
  }
  // librime copies with strncpy: a path that fills the buffer has no
  // terminator and is cut short, and a cut path names another folder.
  if (buffer[sizeof buffer - 1] != '\0') return false;
  const fs::path syncDir(buffer);

  RimeModule* module = api_->base.find_module ? api_->base.find_module("levers") : nullptr;
  auto* levers = module && module->get_api ? reinterpret_cast<RimeLeversApi*>(module->get_api()) : nullptr;
  if (!levers || !levers->restore_user_dict) return false;

  std::vector<fs::path> snapshots;
  std::error_code error;
  for (fs::directory_iterator installation(syncDir, error), end; !error && installation != end;
       installation.increment(error)) {
    std::error_code ignored;
    // An installation folder that is a link is not walked: it leads outside.
    if (installation->is_symlink(ignored) || !installation->is_directory(ignored)) continue;
    std::error_code inner;
    for (fs::directory_iterator file(installation->path(), inner); !inner && file != end;
         file.increment(inner)) {
      const std::string name = file->path().filename().string();
      if (name.size() > 11 && name.ends_with(".userdb.txt") && file->is_regular_file(ignored)) {
        snapshots.push_back(file->path());
      }
    }
  }
  std::sort(snapshots.begin(), snapshots.end());
  for (const auto& snapshot : snapshots) {
    const fs::path dictionary = fs::path(user_) / snapshot.stem();  // "<name>.userdb"
    struct stat info {};
    if (::lstat(dictionary.c_str(), &info) == 0) continue;
    if (!levers->restore_user_dict(snapshot.c_str())) return false;
  }
  return true;
}

bool RimeEngine::hasSetInput() const {
  return api_ && rimeApiHas(*api_, &RimeApiTable::set_input);
}

bool RimeEngine::hasHighlight() const {
  return api_ && rimeApiHas(*api_, &RimeApiTable::highlight_candidate);
}

}  // namespace vexo

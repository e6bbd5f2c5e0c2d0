#include "models/VexoModelsService.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "foundation/Localization.h"
#include "foundation/MacDictionarySync.h"
#include "foundation/UserFacingMessage.h"
#include "models/ModelsInstaller.h"
#include "models/VexoModelsServer.h"
#include "platform/InputSourceChanges.h"
#include "platform/Locations.h"
#include "platform/UserDefaults.h"
#include "support/File.h"
#include "support/MainQueue.h"
#include "support/SerialQueue.h"

namespace vexo {

VexoModelsService::VexoModelsService() : VexoModelsService(Parts{}) {}

VexoModelsService::VexoModelsService(Parts parts)
    : cacheDirectory(locations::cachesFolder() / "VexoModels"),
      install_(parts.install ? std::move(parts.install) : std::function<bool()>(&ModelsInstaller::install)),
      engine_(std::move(parts.engine)),
      inputSourceChanges_(parts.inputSourceChanges != nullptr ? *parts.inputSourceChanges
                                                              : InputSourceChanges::shared()),
      self_(std::make_shared<VexoModelsService*>(this)) {
  assertMainThread("VexoModelsService");
  std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  contextRerankingEnabled.set(defaults->boolValue(kContextRerankingKey).value_or(false));
  typoRecoveryEnabled.set(defaults->boolValue(kTypoRecoveryKey).value_or(false));
}

VexoModelsService::~VexoModelsService() {
  abandonStart();
  self_.reset();
  inputSourceSubscription_.reset();
  configureStop_.request_stop();
  server_.reset();
  configurer_.reset();
}

VexoModelsService& VexoModelsService::shared() {
  static VexoModelsService* instance = new VexoModelsService();  // lives for the process
  return *instance;
}

void VexoModelsService::start() {
  assertMainThread("VexoModelsService::start");
  if (!contextRerankingEnabled.get() && !typoRecoveryEnabled.get()) return;
  if (!inputSourceSubscription_) {
    inputSourceSubscription_ =
        inputSourceChanges_.subscribe([this](const std::optional<InputSource>&) { handleInputSourceChange(); });
  }
  // The filter's files and the marker are tens of milliseconds of reading,
  // writing and fsync: off the main thread, which shows the window.
  startPending_ = true;
  starter_ = std::jthread([install = install_, folder = cacheDirectory, weak = std::weak_ptr(self_),
                           contextReranking = contextRerankingEnabled.get(),
                           typoRecovery = typoRecoveryEnabled.get()] {
    Prepared prepared;
    try {
      prepared.needsRedeploy = install();
      writeEnabledMarker(folder, contextReranking, typoRecovery);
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

void VexoModelsService::finishStart(const Prepared& prepared) {
  starter_.join();
  startPending_ = false;
  try {
    // Flagged whether or not the rest succeeds (as enable() does).
    if (prepared.needsRedeploy) UserDefaults::standard()->setBool(kPendingResourceReloadKey, true);
    if (prepared.failure) std::rethrow_exception(prepared.failure);
    finishEnable(prepared.needsRedeploy, true);
  } catch (...) {
    disable(std::current_exception());
  }
}

void VexoModelsService::abandonStart() {
  if (starter_.joinable()) starter_.join();
  startPending_ = false;
}

void VexoModelsService::setEnabled(bool contextReranking, bool typoRecovery) {
  assertMainThread("VexoModelsService::setEnabled");
  abandonStart();
  const bool wasReranking = contextRerankingEnabled.get();
  const bool wasTypoRecovery = typoRecoveryEnabled.get();
  contextRerankingEnabled.set(contextReranking);
  typoRecoveryEnabled.set(typoRecovery);
  if (!contextReranking && !typoRecovery) {
    disable();
    store(false, false);
    return;
  }
  try {
    enable();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    contextRerankingEnabled.set(wasReranking);
    typoRecoveryEnabled.set(wasTypoRecovery);
    if (!wasReranking && !wasTypoRecovery) disable();
    error.set(userFacingMessage(failure));
    return;
  }
  store(contextReranking, typoRecovery);
}

void VexoModelsService::enable() {
  assertMainThread("VexoModelsService::enable");
  abandonStart();
  // Input sources matter only while a feature is on: a redeploy held back
  // waits for Rime to stop being current. Following them means polling
  // Fcitx5, so nobody follows them while the features are off.
  if (!inputSourceSubscription_) {
    inputSourceSubscription_ =
        inputSourceChanges_.subscribe([this](const std::optional<InputSource>&) { handleInputSourceChange(); });
  }
  bool needsRedeploy = false;
  if (!server_) {
    needsRedeploy = install_();
    // Flagged at once: the configuration has changed whether or not the
    // rest of this enable succeeds, and a later enable would not install
    // (and so not ask) again. A flag left pending goes out with a later
    // flush.
    if (needsRedeploy) UserDefaults::standard()->setBool(kPendingResourceReloadKey, true);
  }
  finishEnable(needsRedeploy, false);
}

void VexoModelsService::finishEnable(bool needsRedeploy, bool markerWritten) {
  if (!server_) {
    auto server = std::make_unique<VexoModelsServer>(cacheDirectory / kSocketName, engine());
    server->start();
    server_ = std::move(server);
  }
  const bool contextReranking = contextRerankingEnabled.get();
  const bool typoRecovery = typoRecoveryEnabled.get();
  if (!markerWritten) writeEnabledMarker(cacheDirectory, contextReranking, typoRecovery);
  configureEngine(contextReranking, typoRecovery);
  // Held back while the input method is, or may be, in use; an input-source
  // change sends it later.
  if (needsRedeploy) MacDictionarySync::flushPendingSquirrelNotificationsLater(true);
}

void VexoModelsService::disable() {
  assertMainThread("VexoModelsService::disable");
  abandonStart();
  inputSourceSubscription_.reset();
  configureStop_.request_stop();
  ++configuration_;
  std::error_code ignored;
  std::filesystem::remove(cacheDirectory / kMarkerName, ignored);
  if (server_) {
    server_->stop();
    server_.reset();
  }
  // There for the marker and the socket only (a launch may have written the
  // marker before the socket started); the next enable makes it again.
  // Left when anything else is in it.
  ::rmdir(cacheDirectory.c_str());
  missingModels.set({});
  // An engine this service never configured holds nothing to unload.
  if (configurer_) {
    configurer_->post([engine = engine()] {
      try {
        engine->unload();
      } catch (const std::exception&) {
        // Out of memory: what stayed loaded goes with the next unloading.
      }
    });
  }
}

void VexoModelsService::disable(const std::exception_ptr& failure) {
  // Stored off too: a lasting cause (a Wayland session, the Lua plugin
  // gone, a patch conflict) would otherwise bring the same alert back at
  // every launch, with a switch that shows off and cannot be cleared.
  contextRerankingEnabled.set(false);
  typoRecoveryEnabled.set(false);
  store(false, false);
  disable();
  error.set(userFacingMessage(failure));
}

void VexoModelsService::writeEnabledMarker(const std::filesystem::path& folder, bool contextReranking,
                                           bool typoRecovery) {
  file::createPrivateFolders(folder);
  std::string line;
  line += contextReranking ? '1' : '0';
  line += '\t';
  line += typoRecovery ? '1' : '0';
  line += '\n';
  file::writeFileAtomically(folder / kMarkerName, line);
}

void VexoModelsService::configureEngine(bool contextReranking, bool typoRecovery) {
  configureStop_.request_stop();
  configureStop_ = std::stop_source();
  const std::uint64_t configuration = ++configuration_;
  configurer().post([engine = engine(), stop = configureStop_.get_token(), contextReranking, typoRecovery,
                     weak = std::weak_ptr(self_), configuration] {
    try {
      engine->configure(contextReranking, typoRecovery, stop);
      // A later configuration or a disabling follows and has the last word.
      if (stop.stop_requested()) return;
      std::vector<VexoModelsEngine::MissingModel> missing = engine->missingModels();
      // No main queue: the program is on its way out.
      if (MainQueue* queue = MainQueue::sharedOrNull()) {
        queue->post([weak, configuration, missing = std::move(missing)]() mutable {
          auto self = weak.lock();
          if (self && (*self)->configuration_ == configuration) (*self)->missingModels.set(std::move(missing));
        });
      }
    } catch (const std::exception&) {
      // Out of memory: the models that could not load are named as
      // missing by the engine itself; what failed here only leaves the
      // last published list standing. The socket keeps serving.
    }
  });
}

void VexoModelsService::handleInputSourceChange() {
  if (!contextRerankingEnabled.get() && !typoRecoveryEnabled.get()) return;
  // The flush itself holds back while the input method is, or may be, the
  // current source; a reload held back earlier goes out once it is not.
  MacDictionarySync::flushPendingSquirrelNotificationsLater(true);
}

void VexoModelsService::store(bool contextReranking, bool typoRecovery) {
  try {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
    defaults->setBool(kContextRerankingKey, contextReranking);
    defaults->setBool(kTypoRecoveryKey, typoRecovery);
  } catch (...) {
    error.set(userFacingMessage(std::current_exception()));
  }
}

std::shared_ptr<VexoModelsEngine> VexoModelsService::engine() {
  if (!engine_) engine_ = VexoModelsEngine::shared();
  return engine_;
}

SerialQueue& VexoModelsService::configurer() {
  if (!configurer_) configurer_ = std::make_unique<SerialQueue>("com.vexoinput.companion.models.configure");
  return *configurer_;
}

std::string VexoModelsService::missingModelMessage(const VexoModelsEngine::MissingModel& missing) {
  using Feature = VexoModelsEngine::MissingModel::Feature;
  switch (missing.feature) {
    case Feature::contextReranking:
      return localizedFormat("modelsMissingRerankingFile", "Context reranking cannot load %@.", missing.file);
    case Feature::typoRecovery:
      return localizedFormat("modelsMissingTypoRecoveryFile", "Typo recovery cannot load %@.", missing.file);
    case Feature::sentenceDecoder:
      if (!missing.shipped) {
        return localizedString("sentenceDecodingNotInThisBuild", "Sentence decoding is not available in this build.");
      }
      break;
  }
  return localizedFormat("modelsMissingDecoderFile", "Sentence decoding cannot load %@.", missing.file);
}

}  // namespace vexo

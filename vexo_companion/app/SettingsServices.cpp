#include "app/SettingsServices.h"

#include <QSystemTrayIcon>

#include "app/LearnedWordsView.h"
#include "app/LibrarySection.h"
#include "app/SyncSection.h"
#include "autoswitch/RimeAutoSwitch.h"
#include "library/LibraryStatus.h"
#include "models/VexoModelsService.h"
#include "screenwords/ScreenWordSuggestions.h"
#include "platform/UserDefaults.h"
#include "support/SerialQueue.h"

namespace vexo {

SettingsServices SettingsServices::live(EventLoop& mainLoop, LoginItem& loginItem) {
  SettingsServices services;
  services.defaults = UserDefaults::standard();
  services.detectInstallations = [] { return RimeInstallation::detect(); };
  services.loginItem = &loginItem;

  VexoModelsService& models = VexoModelsService::shared();
  services.models.contextReranking = &models.contextRerankingEnabled;
  services.models.typoRecovery = &models.typoRecoveryEnabled;
  services.models.error = &models.error;
  services.models.missingModels = &models.missingModels;
  services.models.setEnabled = [&models](bool contextReranking, bool typoRecovery) {
    models.setEnabled(contextReranking, typoRecovery);
  };

  RimeAutoSwitch& autoSwitch = RimeAutoSwitch::shared(mainLoop);
  services.autoSwitch.isEnabled = &autoSwitch.isEnabled;
  services.autoSwitch.error = &autoSwitch.error;
  services.autoSwitch.needsPermission = &autoSwitch.needsAccessibilityPermission;
  services.autoSwitch.setEnabled = [&autoSwitch](bool enabled) { autoSwitch.setEnabled(enabled); };

  ScreenWordSuggestions& screenWords = ScreenWordSuggestions::shared(mainLoop);
  services.screenWords.emplace();
  services.screenWords->isEnabled = &screenWords.isEnabled;
  services.screenWords->error = &screenWords.error;
  services.screenWords->needsPermission = &screenWords.needsPermission;
  services.screenWords->note = &screenWords.waitingReason;
  services.screenWords->setEnabled = [&screenWords](bool enabled) { screenWords.setEnabled(enabled); };

  // One worker reads the keyring for every sync section the window builds.
  // The services and the sections hold it, never its own tasks: it is
  // joined on the main thread when the last of them goes.
  auto keyring = std::make_shared<SerialQueue>("vexo.keyring");
  services.makeSyncSection = [keyring](QWidget* parent) -> QWidget* {
    SyncSection::Environment environment;
    environment.readInBackground = [keyring](std::function<void()> read) { keyring->post(std::move(read)); };
    return new SyncSection(std::move(environment), parent);
  };
  services.makeLibrarySection = [](QWidget* parent) { return new LibrarySection(parent); };
  services.makeLearnedWordsView = [] { return new LearnedWordsView(); };
  services.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  services.becameActive = [&autoSwitch, &screenWords] {
    autoSwitch.appDidBecomeActive();
    screenWords.resume();
    LibraryStatus::shared().sync(false);
  };
  return services;
}

}  // namespace vexo

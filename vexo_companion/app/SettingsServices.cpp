#include "app/SettingsServices.h"

#include <QSystemTrayIcon>

#include "app/LearnedWordsView.h"
#include "app/LibrarySection.h"
#include "app/SyncSection.h"
#include "autoswitch/RimeAutoSwitch.h"
#include "library/LibraryStatus.h"
#include "models/VexoModelsService.h"
#include "platform/UserDefaults.h"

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
  services.models.setEnabled = [&models](bool contextReranking, bool typoRecovery) {
    models.setEnabled(contextReranking, typoRecovery);
  };

  RimeAutoSwitch& autoSwitch = RimeAutoSwitch::shared(mainLoop);
  services.autoSwitch.isEnabled = &autoSwitch.isEnabled;
  services.autoSwitch.error = &autoSwitch.error;
  services.autoSwitch.needsPermission = &autoSwitch.needsAccessibilityPermission;
  services.autoSwitch.setEnabled = [&autoSwitch](bool enabled) { autoSwitch.setEnabled(enabled); };

  // SCREEN WORDS SEAM: connect ScreenWordSuggestions::shared() here
  // (isEnabled, error, needsPermission, setEnabled) to give the form its row.

  services.makeSyncSection = [](QWidget* parent) -> QWidget* { return new SyncSection(parent); };
  services.makeLibrarySection = [](QWidget* parent) { return new LibrarySection(parent); };
  services.makeLearnedWordsView = [] { return new LearnedWordsView(); };
  services.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  services.becameActive = [&autoSwitch] {
    autoSwitch.appDidBecomeActive();
    LibraryStatus::shared().sync(false);
  };
  return services;
}

}  // namespace vexo

#include "app/ApplicationServices.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "app/Updater.h"
#include "autoswitch/RimeAutoSwitch.h"
#include "foundation/MacDictionarySync.h"
#include "library/LibraryOperations.h"
#include "library/LibraryStatus.h"
#include "models/VexoModelsService.h"
#include "screenwords/RecognizerPool.h"
#include "screenwords/ScreenWordSuggestions.h"
#include "support/Subscription.h"

namespace vexo {

ApplicationServices ApplicationServices::live(EventLoop& mainLoop, LoginItem& loginItem) {
  ApplicationServices services;
  services.settings = SettingsServices::live(mainLoop, loginItem);
  ScreenWordSuggestions& screenWords = ScreenWordSuggestions::shared(mainLoop);
  RimeAutoSwitch& autoSwitch = RimeAutoSwitch::shared(mainLoop);
  VexoModelsService& models = VexoModelsService::shared();

  services.startLibrarySync = [] { MacDictionarySync::shared().start([] { LibraryStatus::shared().sync(false); }); };
  services.startScreenWords = [&screenWords] { screenWords.startObserving(); };
  services.startAutoSwitch = [&autoSwitch] { autoSwitch.start(); };
  // A lacking model file is also worth a line where the window is not read.
  auto missing = std::make_shared<Subscription>();
  services.startModels = [&models, missing] {
    *missing = models.missingModels.subscribe([](const std::vector<VexoModelsEngine::MissingModel>& lacking) {
      for (const auto& model : lacking) {
        std::fprintf(stderr, "vexo-companion: %s\n", VexoModelsService::missingModelMessage(model).c_str());
      }
    });
    models.start();
  };
  services.startUpdater = [] { (void)Updater::shared(); };

  services.stopScreenWords = [&screenWords] {
    screenWords.stop();
    // Its login-session watch would post to the main queue, which goes soon.
    screenWords.stopObserving();
    // No recognizer may be loading or in use when the program ends.
    RecognizerPool::shared()->drain();
  };
  services.stopAutoSwitch = [&autoSwitch] { autoSwitch.stop(); };
  services.stopModels = [&models, missing] {
    missing->reset();
    models.disable();
  };
  // Every library worker ends here, while the main queue they report to is
  // still installed.
  services.stopLibrary = [] {
    LibraryStatus::shared().cancel();
    MacDictionarySync::shared().stop();
    LibraryOperations::shared().shutdown();
  };
  return services;
}

}  // namespace vexo

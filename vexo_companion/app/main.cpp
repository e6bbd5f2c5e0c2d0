// The application entry. The settings window arrives with the application
// shell; until then the process applies the stored interface language, runs
// the library's sync timer, the models service, the auto switch and the
// screen word suggestions on its main loop, writes the library's outcome
// lines and the features' errors to standard error, and quits on SIGINT or
// SIGTERM.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "autoswitch/RimeAutoSwitch.h"
#include "foundation/InterfaceLanguage.h"
#include "foundation/Localization.h"
#include "foundation/MacDictionarySync.h"
#include "library/LibraryStatus.h"
#include "models/VexoModelsService.h"
#include "screenwords/ScreenWordSuggestions.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/UniqueFd.h"

int main() {
  using namespace vexo;
  InterfaceLanguage::stored().apply();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  UniqueFd quit(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!quit) {
    std::perror("signalfd");
    return 1;
  }

  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  FdWatch quitWatch = loop.watchFd(quit.get(), EPOLLIN, [&loop](std::uint32_t) { loop.stop(); });

  LibraryStatus& status = LibraryStatus::shared();
  const auto report = [](const std::string& line) {
    if (!line.empty()) std::fprintf(stderr, "vexo-companion: %s\n", line.c_str());
  };
  Subscription resource = status.resourceMessage.subscribe(report);
  Subscription learned = status.learnedMessage.subscribe(report);
  MacDictionarySync::shared().start([] { LibraryStatus::shared().sync(false); });

  VexoModelsService& models = VexoModelsService::shared();
  Subscription modelsError = models.error.subscribe([&](const std::optional<std::string>& text) {
    if (text) report(*text);
  });
  Subscription modelsMissing =
      models.missingModels.subscribe([&](const std::vector<VexoModelsEngine::MissingModel>& missing) {
        for (const auto& model : missing) report(VexoModelsService::missingModelMessage(model));
      });
  queue.post([&models] { models.start(); });

  // Its focus source and folder watch are descriptors on this loop.
  RimeAutoSwitch& autoSwitch = RimeAutoSwitch::shared(loop);
  Subscription autoSwitchError = autoSwitch.error.subscribe([&](const std::optional<std::string>& text) {
    if (text) report(*text);
  });
  queue.post([&autoSwitch] { autoSwitch.start(); });

  // Its marker watch and focus source are descriptors on this loop.
  ScreenWordSuggestions& screenWords = ScreenWordSuggestions::shared(loop);
  Subscription screenWordsError = screenWords.error.subscribe([&](const std::optional<std::string>& text) {
    if (text) report(*text);
  });
  queue.post([&screenWords] { screenWords.startObserving(); });

  std::printf("%s\n", localizedString("appRunning", "vexo-companion is running. Press Ctrl-C to quit.").c_str());
  std::fflush(stdout);
  loop.run();
  screenWords.stop();
  autoSwitch.stop();
  models.disable();
  status.cancel();
  return 0;
}

// The application entry. The settings window and the services arrive with
// the application shell; until then the process applies the stored interface
// language and waits for SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "foundation/InterfaceLanguage.h"
#include "foundation/Localization.h"

int main() {
  using namespace vexo;
  InterfaceLanguage::stored().apply();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  std::printf("%s\n", localizedString("appRunning", "vexo-companion is running. Press Ctrl-C to quit.").c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

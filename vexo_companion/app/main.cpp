// The application entry: the settings window with its tray item, the
// services started in order and stopped in order when it quits (Quit in
// the window's menu or the tray menu, Ctrl+Q, SIGINT or SIGTERM). A second
// launch brings the running instance's window forward and ends, or says
// that the running instance does not answer and ends with status 1.
#include <signal.h>

#include <QApplication>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/Application.h"
#include "foundation/UserFacingMessage.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that the signals reach only the
  // application's signal descriptor.
  sigset_t quitting;
  sigemptyset(&quitting);
  sigaddset(&quitting, SIGINT);
  sigaddset(&quitting, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quitting, nullptr);

  QApplication qt(argc, argv);
  try {
    std::unique_ptr<vexo::Application> app = vexo::Application::create(vexo::Application::defaultOptions());
    if (!app) {
      std::fprintf(stderr, "vexo-companion is already running; its window was brought forward.\n");
      return 0;
    }
    return app->exec();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "vexo-companion: %s\n", vexo::userFacingMessage(failure).c_str());
    return 1;
  }
}

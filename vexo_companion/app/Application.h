// The application around its one window: the main queue on Qt's loop, the
// services' start and stop orders, the tray item and the window's
// application menu, one instance per user, and quitting on SIGINT and
// SIGTERM.
#pragma once

#include <QImage>
#include <QObject>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/ApplicationServices.h"
#include "app/LoginItem.h"
#include "app/QtEventLoopDriver.h"
#include "app/QtMainQueue.h"
#include "support/EventLoop.h"
#include "support/MainQueue.h"
#include "support/Subscription.h"
#include "support/UniqueFd.h"

class QSystemTrayIcon;

namespace vexo {

class ActivationPolicy;
class MainWindow;
class SingleInstance;
class TrayMenu;

// Main thread only; build it after the QApplication, on its thread.
class Application final : public QObject {
 public:
  struct Options {
    // Quit on SIGINT and SIGTERM, through a signal descriptor. The caller
    // must have blocked both signals before any thread started (main()
    // does), so that none is delivered elsewhere.
    bool handleSignals = true;
    // Where the single-instance lock and socket live.
    std::filesystem::path instanceFolder;
    // Saved once the window has shown, when set (VEXO_SCREENSHOT).
    std::optional<std::filesystem::path> screenshot;
    // Makes the services over the application's loop and login item, once,
    // at start(); empty: ApplicationServices::live.
    std::function<ApplicationServices(EventLoop& mainLoop, LoginItem& loginItem)> services;
  };

  // The process's settings: signals handled, the default instance folder,
  // the screenshot named by VEXO_SCREENSHOT, the live services.
  static Options defaultOptions();

  // Applies the stored interface language, installs the main queue and
  // takes the instance. Returns nullptr once the running instance has
  // brought its window forward. Throws what SingleInstance::claim throws
  // (AppError when a running instance does not answer) and
  // std::system_error when the signal descriptor cannot be made.
  static std::unique_ptr<Application> create(Options options);
  // Runs the stop sequence when exec() has not, then takes down the main
  // queue: a task posted after that (a worker finishing late) is dropped.
  ~Application() override;

  // Starts the services in order, shows the window, runs Qt's loop until
  // quit() (the tray menu, the window's Quit or Ctrl+Q, a signal), then
  // stops the services in order. Returns the loop's exit code.
  int exec();

  // The start sequence, without running the loop (exec() calls it; tests
  // drive the loop themselves): the services are made here; then, each as
  // a main-queue task of its own once the one before has run, so that no
  // one holds the main thread long: what Qt loads on first use is warmed
  // (fonts and image plugins on a thread of their own meanwhile, the style
  // and the theme's icons), the window is built, then shown with the tray
  // item as stored ("showMenuBarIcon"), then the library's sync timer,
  // screen words, the auto switch, the models service and the updater
  // start; only then does the application's activation refresh the window
  // and resume the features. A step still pending when stop() runs never
  // runs.
  void start();
  // The stop sequence, once: the instance stops answering (a launch from
  // now on waits for this one to go and starts afresh), then screen
  // words, the auto switch, the models service and the library's work in
  // progress stop, in that order; then the instance is let go and its
  // files removed. Stored switches stay as they are, so the next launch
  // resumes the same features.
  void stop();
  // Asks Qt's loop to end.
  static void quit();

  // Whether the start sequence has built the window (and the menus, with
  // it shown); window(), trayMenu() and applicationMenu() need it.
  bool hasWindow() const { return window_ != nullptr && trayMenu_ != nullptr; }
  MainWindow& window() { return *window_; }
  TrayMenu& trayMenu() { return *trayMenu_; }
  // The window's application menu (Quit, Ctrl+Q).
  TrayMenu& applicationMenu() { return *applicationMenu_; }
  EventLoop& mainLoop() { return loop_; }

 private:
  explicit Application(Options options);
  void watchSignals();
  void runNextStartStep();
  // True when no Rime deployment is under way; else false, and the wait
  // for it runs the next step when it ends (or after its bound).
  bool awaitRimeDeployment();
  // True once the warming thread is done; else false, and its end runs
  // the next step.
  bool awaitWarmUp();
  void warmedUp(QImage trayImage);
  void buildWindow();
  void showWindow();
  static constexpr std::chrono::seconds kRimeDeploymentWait{60};
  void saveScreenshot();

  Options options_;
  EventLoop loop_;
  QtMainQueue queue_;
  // Declared after the queue: uninstalled before it is destroyed.
  std::optional<ScopedMainQueue> installed_;
  QtEventLoopDriver driver_;
  std::unique_ptr<SingleInstance> instance_;
  UniqueFd signals_;
  FdWatch signalWatch_;
  XdgAutostartItem loginItem_;
  ApplicationServices services_;
  std::unique_ptr<MainWindow> window_;
  TrayMenu* applicationMenu_ = nullptr;  // owned by the window
  std::unique_ptr<TrayMenu> trayMenu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<ActivationPolicy> policy_;
  Subscription defaultsObserver_;
  // The start sequence's steps not yet run; a step that answers false
  // posts the next one itself.
  std::deque<std::function<bool()>> startSteps_;
  bool started_ = false;
  bool stopped_ = false;
  // The warming thread's end: its tray picture, and whether a step waits.
  std::optional<QImage> warmedTrayImage_;
  bool awaitingWarmUp_ = false;
  // Waits for a Rime deployment under way before the features start.
  // Last: joined before anything it posts to goes.
  std::jthread deploymentWait_;
  // Loads what Qt loads on first use, off the main thread.
  std::jthread warmUp_;
};

}  // namespace vexo

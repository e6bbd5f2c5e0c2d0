#include "app/Application.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "app/ActivationPolicy.h"
#include "app/MainWindow.h"
#include "app/QtWarmUp.h"
#include "app/SettingsForm.h"
#include "app/SingleInstance.h"
#include "app/TrayMenu.h"
#include "app/Updater.h"
#include "foundation/InterfaceLanguage.h"
#include "foundation/RimeDeployment.h"
#include "platform/Locations.h"
#include "platform/UserDefaults.h"

namespace vexo {
namespace {

void report(const std::string& line) { std::fprintf(stderr, "vexo-companion: %s\n", line.c_str()); }

}  // namespace

Application::Options Application::defaultOptions() {
  Options options;
  options.instanceFolder = SingleInstance::defaultFolder();
  if (const char* screenshot = std::getenv("VEXO_SCREENSHOT"); screenshot != nullptr && *screenshot != '\0') {
    options.screenshot = screenshot;
  }
  return options;
}

Application::Application(Options options)
    : options_(std::move(options)), driver_(loop_), loginItem_(XdgAutostartItem::forThisProgram()) {
  installed_.emplace(queue_);
}

std::unique_ptr<Application> Application::create(Options options) {
  // Every text from the first frame on is in the chosen language.
  InterfaceLanguage::stored().apply();
  QApplication::setQuitOnLastWindowClosed(false);
  std::unique_ptr<Application> app(new Application(std::move(options)));
  Application* self = app.get();
  app->instance_ = SingleInstance::claim(app->options_.instanceFolder, app->loop_, [self] {
    if (self->window_) self->window_->bringForward();
  });
  if (!app->instance_) return nullptr;
  if (app->options_.handleSignals) app->watchSignals();
  return app;
}

Application::~Application() { stop(); }

void Application::watchSignals() {
  sigset_t quitting;
  sigemptyset(&quitting);
  sigaddset(&quitting, SIGINT);
  sigaddset(&quitting, SIGTERM);
  signals_ = UniqueFd(::signalfd(-1, &quitting, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) throw std::system_error(errno, std::generic_category(), "signalfd");
  signalWatch_ = loop_.watchFd(signals_.get(), EPOLLIN, [this](std::uint32_t) {
    signalfd_siginfo info;
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
    }
    quit();
  });
}

void Application::start() {
  if (std::exchange(started_, true)) return;
  services_ = options_.services ? options_.services(loop_, loginItem_) : ApplicationServices::live(loop_, loginItem_);
  warmUp_ = std::jthread([this] {
    QImage tray;
    try {
      tray = qtwarmup::offMainThread();
    } catch (const std::exception&) {
      // Out of memory: the window's steps load what they need themselves.
    }
    // The queue goes with the application, which joins this thread first.
    if (MainQueue* queue = MainQueue::sharedOrNull()) {
      queue->post([this, tray = std::move(tray)]() mutable { warmedUp(std::move(tray)); });
    }
  });

  // The start sequence: each step is a task of its own, posted when the
  // one before has run, so that the window paints and answers between
  // them. None of its steps fails: a feature that cannot start turns
  // itself off and shows its error in the window.
  const auto step = [](const std::function<void()>& start) {
    return [start] {
      if (start) start();
      return true;
    };
  };
  startSteps_ = {[] {
                   qtwarmup::loadStyle();
                   return true;
                 },
                 [] {
                   qtwarmup::loadIcons();
                   return true;
                 },
                 [this] { return awaitWarmUp(); },
                 [this] {
                   buildWindow();
                   return true;
                 },
                 [this] {
                   // Painted once unseen: the glyphs and the style's pictures
                   // are cached before the first paint on the screen.
                   (void)window_->grab();
                   return true;
                 },
                 [this] {
                   showWindow();
                   return true;
                 },
                 step(services_.startLibrarySync),
                 [this] { return awaitRimeDeployment(); },
                 step(services_.startScreenWords),
                 step(services_.startAutoSwitch),
                 step(services_.startModels),
                 step(services_.startUpdater),
                 [this] {
                   // From now on: the first activation, as the window shows,
                   // would otherwise start the features (screen words'
                   // resume) all at once, ahead of their own steps.
                   connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) window_->refreshAfterActivation();
                   });
                   return true;
                 }};
  runNextStartStep();
}

bool Application::awaitWarmUp() {
  if (warmedTrayImage_) return true;
  awaitingWarmUp_ = true;
  return false;
}

void Application::warmedUp(QImage trayImage) {
  if (stopped_) return;
  warmedTrayImage_ = std::move(trayImage);
  if (std::exchange(awaitingWarmUp_, false)) runNextStartStep();
}

void Application::buildWindow() { window_ = std::make_unique<MainWindow>(services_.settings); }

void Application::showWindow() {
  std::shared_ptr<UserDefaults> defaults = services_.settings.defaults;
  TrayMenu::Actions actions;
  actions.checkForUpdates = [] {
    // Opening the feed's page is the whole check (see Updater).
    if (const auto& feed = Updater::shared().feed()) {
      QDesktopServices::openUrl(QUrl(QString::fromStdString(*feed)));
    }
  };
  actions.quit = [] { quit(); };
  // The window's own menu: Quit without the tray, which may be off or
  // absent from the desktop. Its title is the program's name, not a text.
  applicationMenu_ = new TrayMenu(Updater::shared(), actions, window_.get());
  applicationMenu_->setTitle(QStringLiteral("vexo-companion"));
  window_->addApplicationMenu(applicationMenu_);
  actions.open = [this] { window_->bringForward(); };
  trayMenu_ = std::make_unique<TrayMenu>(Updater::shared(), std::move(actions));
  const QImage picture = warmedTrayImage_ && !warmedTrayImage_->isNull() ? *warmedTrayImage_ : qtwarmup::trayImage();
  tray_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(picture)));
  tray_->setToolTip(QStringLiteral("vexo-companion"));
  tray_->setContextMenu(trayMenu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) window_->bringForward();
  });
  connect(window_.get(), &MainWindow::languageChanged, this, [this] {
    trayMenu_->rebuild();
    applicationMenu_->rebuild();
  });
  policy_ = std::make_unique<ActivationPolicy>(*tray_, *window_, services_.settings.trayAvailable);
  // The tray item follows the stored choice at once, whoever stores it.
  defaultsObserver_ = defaults->observe([this, defaults](const std::string& key) {
    if (key != SettingsForm::kShowMenuBarIconKey) return;
    MainQueue::shared().post([this, defaults] {
      policy_->apply(defaults->boolValue(SettingsForm::kShowMenuBarIconKey).value_or(false));
    });
  });

  policy_->apply(defaults->boolValue(SettingsForm::kShowMenuBarIconKey).value_or(false));
  window_->bringForward();
  if (options_.screenshot) {
    // Once the window has been laid out and painted.
    QTimer::singleShot(1000, this, [this] { saveScreenshot(); });
  }
}

void Application::runNextStartStep() {
  // The queue goes with the application: a step still pending then is dropped.
  // Through the timers, which Qt runs only once no posted event waits: the
  // window's paint and input, and any timer due, come between two steps.
  MainQueue::shared().postAfter(std::chrono::milliseconds(0), [this] {
    // Quit before the sequence ended: the rest never starts.
    if (stopped_ || startSteps_.empty()) return;
    std::function<bool()> step = std::move(startSteps_.front());
    startSteps_.pop_front();
    if (step()) runNextStartStep();
  });
}

bool Application::awaitRimeDeployment() {
  // At login Fcitx5 may still be deploying Rime's folder, which the
  // features install into: waited for here, off the main thread, rather
  // than by each feature's installer while the window hangs.
  const std::filesystem::path folder = locations::rimeUserFolder();
  if (!RimeDeployment::underWay(folder)) return true;
  deploymentWait_ = std::jthread([this, folder](std::stop_token stop) {
    RimeDeployment::waitUntilDone(folder, kRimeDeploymentWait, stop);
    if (stop.stop_requested()) return;
    MainQueue::shared().post([this] {
      if (!stopped_) runNextStartStep();
    });
  });
  return false;
}

void Application::saveScreenshot() {
  const std::filesystem::path& path = *options_.screenshot;
  QScreen* screen = window_->screen();
  QPixmap shot;
  if (screen != nullptr) shot = screen->grabWindow(0, window_->frameGeometry().x(), window_->frameGeometry().y(),
                                                   window_->frameGeometry().width(), window_->frameGeometry().height());
  // Platforms without a screen to read (offscreen) still give the window's
  // own rendering.
  if (shot.isNull()) shot = window_->grab();
  if (shot.save(QString::fromStdString(path.string()), "PNG")) {
    report("screenshot of the window saved to " + path.string());
  } else {
    report("cannot save the window's screenshot to " + path.string());
  }
}

void Application::stop() {
  if (!started_ || std::exchange(stopped_, true)) {
    instance_.reset();
    return;
  }
  startSteps_.clear();
  // Its end, if still queued, finds the application stopped.
  if (warmUp_.joinable()) warmUp_.join();
  deploymentWait_.request_stop();
  if (deploymentWait_.joinable()) deploymentWait_.join();
  // A launch from now on must not hand over to an instance that is going.
  if (instance_) instance_->stopAnswering();
  services_.stopScreenWords();
  services_.stopAutoSwitch();
  services_.stopModels();
  services_.stopLibrary();
  defaultsObserver_.reset();
  instance_.reset();
}

int Application::exec() {
  start();
  const int code = QApplication::exec();
  stop();
  return code;
}

void Application::quit() { QCoreApplication::quit(); }

}  // namespace vexo

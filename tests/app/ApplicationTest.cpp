// The application as it starts and quits, over services that record their
// calls: the start and stop sequences in their order (the instance no
// longer answering while the services stop, the main queue still there,
// nothing left once it is gone), Quit with Ctrl+Q in the window without
// the tray, both menus rebuilt in a new interface language, and workers
// that post while the application goes.
#include "app/Application.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/FakeSettingsServices.h"
#include "app/MainWindow.h"
#include "app/SettingsForm.h"
#include "app/TrayMenu.h"
#include "foundation/InterfaceLanguage.h"
#include "kit/PostingWorkers.h"
#include "kit/TempDir.h"
#include "platform/UserDefaults.h"
#include "support/File.h"
#include "app/ProcessEvents.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Log = std::vector<std::string>;

using test::settle;

class ApplicationTest : public testing::Test {
 protected:
  void SetUp() override {
    fakes_.defaults->setString(kInterfaceLanguageKey, "en");
    UserDefaults::setStandard(fakes_.defaults);
  }
  void TearDown() override {
    UserDefaults::setStandard(nullptr);
    InterfaceLanguage(InterfaceLanguage::system).apply();
  }

  std::unique_ptr<Application> make() {
    Application::Options options;
    options.handleSignals = false;
    options.instanceFolder = instance_;
    options.services = [this](EventLoop&, LoginItem&) { return services(); };
    std::unique_ptr<Application> app = Application::create(options);
    EXPECT_NE(app, nullptr);
    app_ = app.get();
    return app;
  }

  // Runs the loop until the start sequence has shown the window.
  static bool waitForWindow(Application& app) {
    return QTest::qWaitFor([&] { return app.hasWindow() && app.window().isVisible(); }, 10000);
  }

  // Each step logs its name; a stop step also notes what holds while it runs.
  ApplicationServices services() {
    ApplicationServices services;
    services.settings = fakes_.services();
    const auto step = [this](const char* name) {
      return [this, name] {
        if (log_.empty() && !std::string_view(name).starts_with("stop")) {
          windowShownFirst_ = app_->hasWindow() && app_->window().isVisible();
          // Work that arrives meanwhile (the window's paint, a click, a
          // worker's answer) runs between two steps, not after the whole
          // sequence.
          MainQueue::shared().post([this] { stepsBeforeOtherWork_ = log_.size(); });
        }
        log_.emplace_back(name);
        if (log_.back().starts_with("stop")) {
          answering_.push_back(fs::exists(instance_ / "instance.sock"));
          held_.push_back(!file::FileLock::tryLockRemovable(instance_ / "instance.lock"));
          queueInstalled_.push_back(MainQueue::sharedOrNull() != nullptr);
        }
      };
    };
    services.startLibrarySync = step("startLibrarySync");
    services.startScreenWords = step("startScreenWords");
    services.startAutoSwitch = step("startAutoSwitch");
    services.startModels = step("startModels");
    services.startUpdater = step("startUpdater");
    services.stopScreenWords = step("stopScreenWords");
    services.stopAutoSwitch = step("stopAutoSwitch");
    services.stopModels = step("stopModels");
    services.stopLibrary = step("stopLibrary");
    return services;
  }

  const Log kStopped{"stopScreenWords", "stopAutoSwitch", "stopModels", "stopLibrary"};

  test::TempDir dir_;
  fs::path instance_ = dir_ / "instance";
  test::FakeSettingsServices fakes_;
  Log log_;
  std::vector<bool> answering_, held_, queueInstalled_;
  Application* app_ = nullptr;
  std::optional<bool> windowShownFirst_;
  std::size_t stepsBeforeOtherWork_ = 0;
};

TEST_F(ApplicationTest, StartsAndStopsTheServicesInOrderAndLeavesNothing) {
  const MainQueue* before = MainQueue::sharedOrNull();
  std::unique_ptr<Application> app = make();
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(log_.empty()) << "nothing starts before start()";
  app->start();
  EXPECT_FALSE(app->hasWindow()) << "the window is built from the loop, after Qt's first-use loading";
  EXPECT_TRUE(log_.empty()) << "the start sequence runs from the loop";
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.size() == 5; }, 10000));
  EXPECT_EQ(log_, (Log{"startLibrarySync", "startScreenWords", "startAutoSwitch", "startModels", "startUpdater"}));
  EXPECT_EQ(windowShownFirst_, true) << "a feature started before the window showed";
  EXPECT_EQ(stepsBeforeOtherWork_, 1u);
  EXPECT_TRUE(fs::exists(instance_ / "instance.sock"));

  log_.clear();
  app->stop();
  app->stop();
  EXPECT_EQ(log_, kStopped) << "the stop sequence runs once";
  // While the services stop, a launch finds no one to hand over to and
  // waits for the instance, which is still held, as is the main queue.
  EXPECT_EQ(answering_, std::vector<bool>(4, false));
  EXPECT_EQ(held_, std::vector<bool>(4, true));
  EXPECT_EQ(queueInstalled_, std::vector<bool>(4, true));
  EXPECT_FALSE(fs::exists(instance_)) << "the instance folder is left behind";

  app.reset();
  EXPECT_EQ(log_, kStopped);
  EXPECT_EQ(MainQueue::sharedOrNull() != nullptr, before != nullptr) << "the application's queue is still installed";
}

// Quit while the start sequence is under way: what had not started yet
// never starts, and the stop sequence runs as usual.
TEST_F(ApplicationTest, AQuitDuringTheStartSequenceStartsNothingMore) {
  {
    SCOPED_TRACE("a quit before the window is up, while Qt's loading runs on its thread");
    std::unique_ptr<Application> app = make();
    ASSERT_NE(app, nullptr);
    app->start();
    // A quit arrives (a signal) while the first step is pending.
    MainQueue::shared().post([&] { app->stop(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_.size() == 4; }, 5000));
    settle(5);
    EXPECT_EQ(log_, kStopped);
    EXPECT_FALSE(app->hasWindow());
  }
  log_.clear();
  {
    SCOPED_TRACE("a quit once the window is up, between two features' starts");
    std::unique_ptr<Application> app = make();
    ASSERT_NE(app, nullptr);
    app->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log_.empty(); }, 10000));
    app->stop();
    settle(5);
    EXPECT_EQ(log_, (Log{"startLibrarySync", "stopScreenWords", "stopAutoSwitch", "stopModels", "stopLibrary"}));
  }
}

// The window activates as it shows, before the features' own steps: that
// first activation resumes no feature (screen words would otherwise start
// there, ahead of the steps before theirs); activations after the start
// sequence do.
TEST_F(ApplicationTest, TheActivationAsTheWindowShowsResumesNoFeature) {
  std::unique_ptr<Application> app = make();
  ASSERT_NE(app, nullptr);
  app->start();
  // The application becomes active as the start sequence runs.
  const auto activate = [] { emit qApp->applicationStateChanged(Qt::ApplicationActive); };
  activate();
  ASSERT_TRUE(waitForWindow(*app));
  activate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.size() == 5; }, 10000));
  settle(5);
  EXPECT_EQ(fakes_.becameActive, 0);

  // The user comes back to it later.
  activate();
  EXPECT_EQ(fakes_.becameActive, 1);
  app->stop();
}

// Fcitx5 deploying Rime's folder at login, as the window comes up: the
// features, which install into that folder, start once the deployment has
// ended, and the window answers meanwhile; a quit during the wait ends it
// and starts nothing more.
TEST_F(ApplicationTest, TheFeaturesWaitForARimeDeploymentUnderWayWithoutHoldingTheWindow) {
  for (const bool quitDuringTheWait : {false, true}) {
    SCOPED_TRACE(quitDuringTheWait ? "quit during the wait" : "the deployment ends");
    log_.clear();
    test::TempDir data;
    test::ScopedEnv dataHome("XDG_DATA_HOME", data.path().string());
    const std::time_t now = std::time(nullptr);
    // librime has rewritten a compiled file since its last recorded build.
    data.write("fcitx5/rime/build/default.yaml", "schema_list: []\n");
    data.write("fcitx5/rime/user.yaml", "var:\n  last_build_time: " + std::to_string(now - 100) + "\n");
    std::unique_ptr<Application> app = make();
    ASSERT_NE(app, nullptr);
    app->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log_.empty(); }, 5000));
    bool answered = false;
    MainQueue::shared().post([&] { answered = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 5000)) << "the main thread is held";
    QTest::qWait(700);
    EXPECT_EQ(log_, (Log{"startLibrarySync"})) << "a feature started during the deployment";
    if (quitDuringTheWait) {
      app->stop();
      settle(5);
      EXPECT_EQ(log_, (Log{"startLibrarySync", "stopScreenWords", "stopAutoSwitch", "stopModels", "stopLibrary"}));
      continue;
    }
    // librime records the end of its build.
    data.write("fcitx5/rime/user.yaml", "var:\n  last_build_time: " + std::to_string(now + 1) + "\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_.size() == 5; }, 10000));
    EXPECT_EQ(log_, (Log{"startLibrarySync", "startScreenWords", "startAutoSwitch", "startModels", "startUpdater"}));
    app->stop();
  }
}

// The tray is off by default and absent on some desktops: the window's own
// menu quits, and so does its shortcut.
TEST_F(ApplicationTest, CtrlQInTheWindowQuits) {
  fakes_.trayAvailable = false;
  std::unique_ptr<Application> app = make();
  ASSERT_NE(app, nullptr);
  bool pressed = false;
  // Once exec() has started the application and its loop.
  QTimer::singleShot(0, app.get(), [&] {
    if (!waitForWindow(*app) || !QTest::qWaitForWindowActive(&app->window())) return;
    pressed = true;
    QTest::keyClick(&app->window(), Qt::Key_Q, Qt::ControlModifier);
  });
  QTimer::singleShot(20000, app.get(), [] { QCoreApplication::exit(2); });
  EXPECT_EQ(app->exec(), 0);
  EXPECT_TRUE(pressed) << "the window never became active";
  EXPECT_EQ(Log(log_.end() - 4, log_.end()), kStopped);

  QAction* quit = app->applicationMenu().findChild<QAction*>("quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->text().toStdString(), "Quit vexo-companion");
  EXPECT_EQ(app->applicationMenu().title().toStdString(), "vexo-companion");
  EXPECT_EQ(app->applicationMenu().findChild<QAction*>("open"), nullptr) << "the window has no need to open itself";
}

// Choosing a language in the window rebuilds the tray menu and the
// window's menu in it, without a relaunch.
TEST_F(ApplicationTest, ALanguageChosenInTheWindowRebuildsBothMenus) {
  std::unique_ptr<Application> app = make();
  ASSERT_NE(app, nullptr);
  app->start();
  ASSERT_TRUE(waitForWindow(*app));
  const auto quitText = [](TrayMenu& menu) { return menu.findChild<QAction*>("quit")->text().toStdString(); };
  ASSERT_EQ(quitText(app->trayMenu()), "Quit vexo-companion");
  QComboBox* picker = app->window().form()->findChild<QComboBox*>(SettingsForm::kAppLanguage);
  ASSERT_NE(picker, nullptr);
  picker->setCurrentIndex(1);
  emit picker->activated(1);
  settle(5);
  EXPECT_EQ(quitText(app->trayMenu()), "退出 vexo-companion");
  EXPECT_EQ(quitText(app->applicationMenu()), "退出 vexo-companion");
  EXPECT_EQ(app->trayMenu().findChild<QAction*>("open")->text().toStdString(), "打开 vexo-companion");
}

// Work still running when the application goes posts its completion to a
// queue that is gone: dropped, never run and never a crash.
TEST_F(ApplicationTest, WorkersPostingWhileItQuitsAreDropped) {
  std::unique_ptr<Application> app = make();
  ASSERT_NE(app, nullptr);
  app->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.size() == 5; }, 5000));
  test::PostingWorkers workers(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return workers.posted() > 500; }, 10000));
  app.reset();
  workers.markGone();
  workers.waitForMore(1000);
  workers.stop();
  settle(5);
  EXPECT_EQ(workers.ranAfterGone(), 0);
  EXPECT_EQ(log_.size(), 9u);
}

}  // namespace
}  // namespace vexo

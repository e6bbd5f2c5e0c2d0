// The whole application under Xvfb beside the real Fcitx5 on a private
// bus: its window shows the sections (read back from a screenshot by
// text recognition; the screenshot is kept as a test artefact), the models
// switches clicked in the window install the filter, Fcitx5 redeploys and
// Rime answers through the filter, and quitting runs the stop sequence
// with nothing left behind (models socket, markers, the instance folder).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/SettingsForm.h"
#include "app/TrayMenu.h"
#include "foundation/MacDictionarySync.h"
#include "kit/Fcitx5Session.h"
#include "kit/Sanitizers.h"
#include "kit/TempDir.h"
#include "kit/XvfbServer.h"
#include "models/RiggedModels.h"
#include "models/VexoModelsService.h"
#include "platform/Bundle.h"
#include "platform/TextRecognizer.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using namespace std::chrono_literals;

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

// Lowercase letters only: text recognition's spacing and case vary.
std::string letters(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The screenshot's text, read at twice its size (the window's font is small
// for the recognizer).
std::string readText(const fs::path& png) {
  QImage image(QString::fromStdString(png.string()));
  EXPECT_FALSE(image.isNull()) << png;
  image = image.scaled(image.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
              .convertToFormat(QImage::Format_Grayscale8);
  GreyImage grey(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y) {
    std::copy_n(image.constScanLine(y), image.width(), grey.row(y));
  }
  std::string text;
  const auto lines = makeTesseractRecognizer()->recognize(grey, TextLayout::screen, {});
  for (const RecognizedLine& line : lines.value_or(std::vector<RecognizedLine>{})) text += line.text + "\n";
  return text;
}

TEST(ApplicationWindowFcitx5Test, WindowShowsModelsSwitchReachesRimeAndQuitLeavesNothing) {
  if (const std::string why = test::Fcitx5Session::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Fcitx5 loads the build's vexo_ipc module, which the sanitizer build
  // instruments: it cannot load into an uninstrumented process.
  if (test::kUnderSanitizers) GTEST_SKIP() << "Fcitx5 cannot load a module built with the sanitizers";

  test::Fcitx5Session session;  // HOME, the XDG folders and the bus are the session's from here
  test::XvfbServer display;
  test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");

  // The application's resources as the build stages them, with a teacher
  // and a decoder whose answers are known (the teacher expects 好 far more
  // than any other character, so that a mistyped 你好 is worth offering, and
  // scores the others as the shipped teacher scores an unlikely character).
  test::TempDir resources;
  fs::copy(VEXO_STAGED_RESOURCES_DIR, resources.path(), fs::copy_options::recursive);
  const fs::path models = resources / "Models";
  const std::optional<ModelVocabulary> vocabulary = ModelVocabulary::read(models / ModelVocabulary::kFileName);
  ASSERT_TRUE(vocabulary);
  test::writeRiggedTeacher(models, {{vocabulary->id(U'拟').value(), 3.0f}, {vocabulary->id(U'好').value(), 9.0f}},
                           -4.0f);
  test::writeRiggedDecoder(models, {{vocabulary->id(U'泥').value(), 2.0f}, {vocabulary->id(U'豪').value(), 2.0f}});
  test::ScopedEnv resourcesEnv("VEXO_RESOURCES_DIR", resources.path().string());
  Bundle::setMain(Bundle::open(resources.path()));

  std::shared_ptr<UserDefaults> defaults = makeFileUserDefaults(session.home() / "config/vexo-companion/defaults.json");
  defaults->setString("appInterfaceLanguage", "en");
  UserDefaults::setStandard(defaults);

  fs::create_directories(VEXO_TEST_ARTEFACTS_DIR);
  const fs::path screenshot = fs::path(VEXO_TEST_ARTEFACTS_DIR) / "application-window.png";
  fs::remove(screenshot);

  int argc = 1;
  char name[] = "vexo-companion";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  Application::Options options;
  options.handleSignals = false;  // this test program blocks no signals
  options.instanceFolder = session.home() / "runtime-instance";
  options.screenshot = screenshot;
  std::unique_ptr<Application> app = Application::create(options);
  ASSERT_NE(app, nullptr);
  const fs::path instanceSocket = options.instanceFolder / "instance.sock";
  EXPECT_TRUE(fs::exists(instanceSocket));
  app->start();

  // The window shows; its screenshot holds the sections.
  ASSERT_TRUE(spinUntil([&] { return app->hasWindow(); }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->window()));
  EXPECT_EQ(app->window().windowTitle().toStdString(), "vexo-companion");
  ASSERT_TRUE(spinUntil([&] { return fs::exists(screenshot) && fs::file_size(screenshot) > 0; }));
  const std::string seen = letters(readText(screenshot));
  for (const char* expected : {"Input method", "Fcitx5", "Context-aware candidate reranking", "Open at login",
                               "App language"}) {
    EXPECT_NE(seen.find(letters(expected)), std::string::npos) << "screenshot lacks " << expected << ":\n" << seen;
  }

  // Both model switches clicked in the window.
  const std::vector<std::string> natural = session.candidates("nihap");
  for (const char* toggle : {SettingsForm::kContextReranking, SettingsForm::kTypoRecovery}) {
    QCheckBox* box = app->window().findChild<QCheckBox*>(toggle);
    ASSERT_NE(box, nullptr) << toggle;
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    EXPECT_TRUE(box->isChecked()) << toggle;
  }
  VexoModelsService& service = VexoModelsService::shared();
  ASSERT_FALSE(service.error.get()) << *service.error.get();
  EXPECT_EQ(defaults->boolValue(VexoModelsService::kContextRerankingKey), true);
  EXPECT_EQ(defaults->boolValue(VexoModelsService::kTypoRecoveryKey), true);
  const fs::path rime = session.rimeFolder();
  EXPECT_TRUE(fs::exists(rime / "lua/vexo_models.lua"));

  // Rime is in use, so the redeploy waits until another input method is
  // current; then Fcitx5 redeploys with the filter.
  session.setInputMethod("keyboard-us");
  ASSERT_TRUE(spinUntil([&] { return !defaults->contains(kPendingResourceReloadKey); }))
      << "the held-back redeploy was not sent";
  ASSERT_TRUE(test::Fcitx5Session::waitForFile(rime / "build/luna_pinyin_simp.schema.yaml", [](const std::string& text) {
    return text.find("lua_filter@*vexo_models") != std::string::npos;
  })) << session.log();
  session.setInputMethod("rime");
  session.waitForRime();
  const std::vector<std::string> typo = session.candidates("nihap");
  ASSERT_FALSE(typo.empty());
  EXPECT_EQ(typo.front(), "你好 nihao") << test::joinedCandidates(typo)
                                      << " (without the filter: " << test::joinedCandidates(natural) << ")";

  // Quit from the tray menu: the loop ends and the stop sequence runs.
  const fs::path socket = service.cacheDirectory / VexoModelsService::kSocketName;
  const fs::path marker = service.cacheDirectory / VexoModelsService::kMarkerName;
  EXPECT_TRUE(fs::exists(socket));
  EXPECT_TRUE(fs::exists(marker));
  // Closing the window does not end the application; quitting from the
  // tray menu does.
  QAction* quit = app->trayMenu().findChild<QAction*>("quit");
  ASSERT_NE(quit, nullptr);
  bool quitAfterClose = false;
  QTimer::singleShot(0, &app->window(), &QWidget::close);
  QTimer::singleShot(300, quit, [&] {
    EXPECT_FALSE(app->window().isVisible());
    quitAfterClose = true;
    quit->trigger();
  });
  EXPECT_EQ(app->exec(), 0);
  EXPECT_TRUE(quitAfterClose) << "closing the window ended the application";
  EXPECT_FALSE(fs::exists(socket)) << "the models socket is left behind";
  EXPECT_FALSE(fs::exists(marker)) << "the models marker is left behind";
  EXPECT_FALSE(fs::exists(options.instanceFolder)) << "the instance folder (socket, lock) is left behind";
  // The stored switches stay, so the next launch resumes them.
  EXPECT_EQ(defaults->boolValue(VexoModelsService::kTypoRecoveryKey), true);
  // Rime, without the filter's service, offers what it offers alone.
  EXPECT_EQ(session.candidates("nihap"), natural);

  app.reset();
  UserDefaults::setStandard(nullptr);
  Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace vexo

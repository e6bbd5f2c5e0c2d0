#include "CompanionStack.h"

#include <sys/resource.h>

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "app/Application.h"
#include "autoswitch/RimeAutoSwitch.h"
#include "kit/Fcitx5Session.h"
#include "kit/PgmFile.h"
#include "kit/TempDir.h"
#include "kit/XImageWindows.h"
#include "kit/XvfbServer.h"
#include "models/VexoModelsService.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"
#include "screenwords/ScreenWordSuggestions.h"
#include "screenwords/Snapshot.h"
#include "support/File.h"
#include "support/MainQueue.h"

namespace vexo::bench {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kScreenData = std::filesystem::path(VEXO_SOURCE_DIR) / "tests/data/screen";

// Text in the right half of the screen, where the application's window,
// which screen words never read, does not lie.
GreyImage screenWithText(int width, int height) {
  GreyImage screen(width, height, 0);
  const auto place = [&](const char* fixture, int x, int y) {
    const GreyImage block = test::readPgm(kScreenData / fixture);
    for (int line = 0; line < block.height && y + line < height; ++line) {
      std::copy_n(block.row(line), std::min(block.width, width - x), screen.row(y + line) + x);
    }
  };
  place("chinese.pgm", width / 2 + 40, 80);
  place("english.pgm", width / 2 + 40, height / 2);
  return screen;
}

}  // namespace

std::string companionStackUnavailable() {
  if (std::string why = test::Fcitx5Session::unavailable(); !why.empty()) return why;
  return test::XvfbServer::unavailable();
}

namespace {

// How long the calling thread has waited, ready to run, for a processor.
std::chrono::nanoseconds runDelay() {
  std::ifstream stat("/proc/thread-self/schedstat");
  long long onCpu = 0, waiting = 0;
  stat >> onCpu >> waiting;
  return std::chrono::nanoseconds(waiting);
}

}  // namespace

StallProbe::StallProbe() : runDelay_(runDelay()) { arm(); }

StallProbe::~StallProbe() {
  if (timer_ != 0) MainQueue::shared().cancel(timer_);
}

void StallProbe::arm() {
  constexpr auto kInterval = 10ms;
  due_ = std::chrono::steady_clock::now() + kInterval;
  timer_ = MainQueue::shared().postAfter(kInterval, [this] {
    const auto late =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - due_);
    // Waiting for a processor while asleep does not happen: what the run
    // delay grew by since the last run fell into this lateness.
    const std::chrono::nanoseconds delay = runDelay();
    const auto kernels = std::chrono::duration_cast<std::chrono::microseconds>(delay - runDelay_);
    runDelay_ = delay;
    longestLateness_ = std::max(longestLateness_, late);
    longest_ = std::max(longest_, std::max(late - kernels, std::chrono::microseconds(0)));
    arm();
  });
}

CompanionStack::CompanionStack() {
  fcitx5Thread_ = std::make_unique<SerialQueue>("bench.fcitx5");
  // HOME, the XDG folders and the session bus are the session's from here.
  fcitx5Thread_->sync([this] {
    session_ = std::make_unique<test::Fcitx5Session>();
    file::writeFileAtomically(session_->rimeFolder() / "default.custom.yaml",
                              "patch:\n  schema_list:\n    - schema: double_pinyin_flypy\n");
    session_->requestDeploy();
  });
  test::XvfbServer::Options options;
  display_ = std::make_unique<test::XvfbServer>(options);
  screen_ = std::make_unique<test::XImageWindows>();
  screen_->showOnRoot(screenWithText(options.width, options.height));

  // The application's resources as the build stages them.
  ::setenv("VEXO_RESOURCES_DIR", VEXO_STAGED_RESOURCES_DIR, 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  Bundle::setMain(Bundle::open(VEXO_STAGED_RESOURCES_DIR));
  std::shared_ptr<UserDefaults> defaults =
      makeFileUserDefaults(session_->home() / ".config/vexo-companion/defaults.json");
  defaults->setString("appInterfaceLanguage", "en");
  for (std::string_view key : {ScreenWordSuggestions::kEnabledKey, RimeAutoSwitch::kEnabledKey,
                               VexoModelsService::kContextRerankingKey, VexoModelsService::kTypoRecoveryKey}) {
    defaults->setBool(key, true);
  }
  UserDefaults::setStandard(defaults);
  qt_.emplace(argc_, argv_);
}

CompanionStack::~CompanionStack() {
  if (application_) {
    application_->stop();
    application_.reset();
  }
  qt_.reset();
  screen_.reset();
  display_.reset();
  fcitx5Thread_->sync([this] { session_.reset(); });
  fcitx5Thread_.reset();
}

void CompanionStack::createApplication() {
  Application::Options options;
  options.handleSignals = false;
  options.instanceFolder = session_->home() / "runtime-instance";
  application_ = Application::create(options);
  if (!application_) throw std::runtime_error("another instance holds the instance folder");
}

void CompanionStack::startApplication() {
  createApplication();
  application_->start();
}

void CompanionStack::spin(std::chrono::milliseconds duration) {
  // Qt's own loop, asleep while nothing happens: the companion's cost, not
  // the harness's, is what is measured.
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

bool CompanionStack::spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    spin(10ms);
  }
  return true;
}

void CompanionStack::redeploy() {
  fcitx5Thread_->post([this] { session_->requestDeploy(); });
  waitForTyping();
}

void CompanionStack::type(std::string keys) {
  fcitx5Thread_->post([this, keys = std::move(keys)] { session_->type(keys); });
}

void CompanionStack::waitForTyping() {
  // The main loop keeps running meanwhile: Fcitx5's answers may wait on it
  // (the models filter asks the application).
  std::atomic<bool> idle{false};
  fcitx5Thread_->post([&idle] { idle = true; });
  spinUntil([&] { return idle.load(); }, 120s);
}

void CompanionStack::switchEverythingOff() {
  EventLoop& loop = application_->mainLoop();
  ScreenWordSuggestions::shared(loop).setEnabled(false);
  RimeAutoSwitch::shared(loop).setEnabled(false);
  VexoModelsService::shared().setEnabled(false, false);
}

std::filesystem::path CompanionStack::wordsFile() const {
  return ScreenWordSuggestions::shared(application_->mainLoop()).cacheDirectory / Snapshot::kFileName;
}

std::string CompanionStack::screenWordsState() const {
  const ScreenWordSuggestions& words = ScreenWordSuggestions::shared(application_->mainLoop());
  std::string state = words.isEnabled.get() ? "screen words on" : "screen words off";
  if (const auto& error = words.error.get()) state += "; error: " + *error;
  if (const auto& waiting = words.waitingReason.get()) state += "; waiting: " + *waiting;
  return state;
}

double CompanionStack::residentMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double CompanionStack::processorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace vexo::bench

// The models service over a temporary home: the real socket, a real engine
// over the key-recovery models the build made, the real marker file; the
// installer, the input source and the input method's notifier are fakes.
#include "models/VexoModelsService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/MacDictionarySync.h"
#include "kit/EventLoopWait.h"
#include "kit/FakeInputMethod.h"
#include "kit/TempDir.h"
#include "models/TestSocketClient.h"
#include "platform/InputSourceChanges.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/MainQueue.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using namespace std::chrono_literals;
using Feature = VexoModelsEngine::MissingModel::Feature;
using Request = InputMethodNotifier::Request;

const InputSource kRime = test::FakeInputMethodScope::kRime;
const InputSource kKeyboard = test::FakeInputMethodScope::kKeyboard;

class VexoModelsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"phonetic.bin", "characters.bin"}) {
      fs::copy_file(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / name, models_ / name);
    }
  }
  void TearDown() override { service_.reset(); }

  // A service as a launch makes it: the stored switches as they are now.
  VexoModelsService& makeService() {
    service_.reset();
    VexoModelsService::Parts parts;
    parts.install = [this] {
      ++installs_;
      if (holdInstall_) holdInstall_();
      if (installFailure_) throw AppError(*installFailure_);
      return installChanges_;
    };
    parts.engine = engine_;
    parts.inputSourceChanges = &changes_;
    service_ = std::make_unique<VexoModelsService>(std::move(parts));
    return *service_;
  }

  void store(bool contextReranking, bool typoRecovery) {
    defaults_->setBool(VexoModelsService::kContextRerankingKey, contextReranking);
    defaults_->setBool(VexoModelsService::kTypoRecoveryKey, typoRecovery);
  }
  std::pair<std::optional<bool>, std::optional<bool>> stored() const {
    return {defaults_->boolValue(VexoModelsService::kContextRerankingKey),
            defaults_->boolValue(VexoModelsService::kTypoRecoveryKey)};
  }
  std::pair<bool, bool> shown() const {
    return {service_->contextRerankingEnabled.get(), service_->typoRecoveryEnabled.get()};
  }

  fs::path cache() const { return home_ / ".cache/VexoModels"; }
  fs::path marker() const { return cache() / "enabled"; }
  fs::path socket() const { return cache() / "ipc.sock"; }

  // The reply of the service's socket to one line; nullopt when nobody
  // answers there.
  std::optional<std::string> ask(const std::string& line) {
    test::TestSocketClient client(socket());
    if (!client.connected() || !client.write(line + "\n")) return std::nullopt;
    return client.readLine();
  }

  // Runs the main loop until the latest configuration has reached the
  // engine and been published (a configuration with the switches on always
  // reports something here: no sentence decoder ships).
  bool waitForConfiguration() {
    return loop_.runUntil([&] { return !service_->missingModels.get().empty(); }, 20s);
  }

  // A launch, run until its work on the main queue is done.
  void start(VexoModelsService& service) {
    service.start();
    ASSERT_TRUE(loop_.runUntil([&] { return !service.isStarting(); }, 20s));
  }

  // Runs the main loop until a change of the input source has reached the
  // service (its subscriber comes before the scope's).
  void changeSourceTo(const InputSource& source) { inputMethod_.changeSourceTo(loop_, source); }

  test::TempDir home_;
  test::ScopedEnv homeVariable_{"HOME", home_.path().string()};
  test::ScopedEnv cacheVariable_{"XDG_CACHE_HOME", std::nullopt};
  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  test::FakeInputMethodScope inputMethod_;
  std::shared_ptr<UserDefaults> defaults_ = inputMethod_.defaults;
  std::shared_ptr<test::FakeInputSourceMonitor> monitor_ = inputMethod_.monitor;
  std::shared_ptr<test::RecordingInputMethodNotifier> notifier_ = inputMethod_.notifier;
  InputSourceChanges& changes_ = inputMethod_.changes;

  test::TempDir models_;
  NativeContextualTeacher teacher_{models_.path()};
  ChineseKeyRecovery recovery_{teacher_, models_.path()};
  std::shared_ptr<VexoModelsEngine> engine_ =
      std::make_shared<VexoModelsEngine>(VexoModelsEngine::Models{&teacher_, &recovery_, models_.path()});

  // A launch installs on a thread of its own.
  std::atomic<int> installs_ = 0;
  // Runs inside the installer, on its thread, when set.
  std::function<void()> holdInstall_;
  bool installChanges_ = false;
  std::optional<std::string> installFailure_;
  std::unique_ptr<VexoModelsService> service_;
};

TEST_F(VexoModelsServiceTest, BothOffAtStartCreatesNothingAndAsksNothing) {
  VexoModelsService& service = makeService();
  EXPECT_EQ(service.cacheDirectory, cache());
  start(service);
  EXPECT_EQ(installs_, 0);
  EXPECT_FALSE(fs::exists(home_ / ".cache"));
  // Nothing polls Fcitx5 for a service that is off.
  EXPECT_FALSE(changes_.isPolling());

  // With both off a change does nothing, not even a pending reload.
  defaults_->setBool(kPendingResourceReloadKey, true);
  changeSourceTo(InputSource{"pinyin", std::nullopt});
  EXPECT_TRUE(notifier_->posted().empty());
  EXPECT_EQ(defaults_->boolValue(kPendingResourceReloadKey), true);
  EXPECT_FALSE(service.error.get());
}

TEST_F(VexoModelsServiceTest, SwitchesOnUpdatesAndOff) {
  VexoModelsService& service = makeService();
  start(service);

  service.setEnabled(true, false);
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(test::readAll(marker()), "1\t0\n");
  EXPECT_EQ(fs::status(cache()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(stored(), std::pair(std::optional(true), std::optional(false)));
  EXPECT_EQ(ask("P\t0\tnihap"), "OK");  // typo recovery is off
  EXPECT_TRUE(changes_.isPolling());

  // The second switch: no second installation, the marker rewritten, the
  // engine configured for both.
  service.setEnabled(true, true);
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(test::readAll(marker()), "1\t1\n");
  EXPECT_EQ(stored(), std::pair(std::optional(true), std::optional(true)));
  ASSERT_TRUE(waitForConfiguration());
  const std::optional<std::string> proposals = ask("P\t0\tnihap");
  ASSERT_TRUE(proposals);
  EXPECT_TRUE(proposals->starts_with("OK\tnihao")) << *proposals;
  // Without a teacher or a decoder the switches are on but say what they
  // lack: typo recovery too, whose main offer needs the teacher.
  const auto& missing = service.missingModels.get();
  for (Feature feature : {Feature::contextReranking, Feature::typoRecovery, Feature::sentenceDecoder}) {
    EXPECT_TRUE(std::any_of(missing.begin(), missing.end(), [&](const auto& m) { return m.feature == feature; }));
  }
  EXPECT_EQ(missing, engine_->missingModels());

  // The last switch off: marker and socket gone, and nothing else left in
  // their place; false stored, the engine unloaded.
  service.setEnabled(false, false);
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(ask("X"), std::nullopt);
  EXPECT_EQ(stored(), std::pair(std::optional(false), std::optional(false)));
  EXPECT_FALSE(changes_.isPolling());
  EXPECT_TRUE(service.missingModels.get().empty());
  EXPECT_TRUE(test::runLoopUntil(loop_, [&] { return engine_->missingModels().empty(); }));
  EXPECT_EQ(engine_->answer("P\t0\tnihap"), "OK");

  // Switching on again installs again: a new activation.
  service.setEnabled(false, true);
  EXPECT_EQ(installs_, 2);
  EXPECT_EQ(test::readAll(marker()), "0\t1\n");
  EXPECT_FALSE(service.error.get());
}

TEST_F(VexoModelsServiceTest, UnwritableMarkerPutsTheSwitchesBack) {
  store(true, false);
  VexoModelsService& service = makeService();
  start(service);
  ASSERT_EQ(test::readAll(marker()), "1\t0\n");

  // A folder where the marker goes: its atomic replacement fails.
  fs::remove(marker());
  fs::create_directories(marker() / "in-the-way");
  service.setEnabled(true, true);
  EXPECT_EQ(shown(), std::pair(true, false));
  EXPECT_EQ(stored(), std::pair(std::optional(true), std::optional(false)));
  ASSERT_TRUE(service.error.get());
  EXPECT_FALSE(service.error.get()->empty());
  EXPECT_EQ(ask("X"), "OK");  // the socket still serves
  EXPECT_EQ(installs_, 1);
}

// Turning on from all off fails at the socket or at the marker: whatever
// started is stopped again.
TEST_F(VexoModelsServiceTest, FailedFirstEnableStopsWhatItStarted) {
  installChanges_ = true;
  VexoModelsService& service = makeService();
  start(service);
  const std::function<void()> obstacles[] = {
      [&] { home_.write(".cache/VexoModels", "not a folder"); },  // the socket cannot start
      [&] {  // the marker cannot be written
        fs::create_directories(marker() / "in-the-way");
        fs::permissions(cache(), fs::perms::owner_all);
      },
  };
  for (const auto& obstruct : obstacles) {
    fs::remove_all(home_ / ".cache");
    obstruct();
    service.error.set(std::nullopt);
    service.setEnabled(false, true);
    EXPECT_EQ(shown(), std::pair(false, false));
    EXPECT_EQ(stored(), std::pair(std::optional<bool>(), std::optional<bool>()));
    EXPECT_TRUE(service.error.get());
    EXPECT_FALSE(fs::exists(socket()));
  }
  EXPECT_EQ(installs_, 2);
  // The installation changed the configuration: its redeploy stays asked
  // for, to go out with a later flush, since the next enable will find
  // nothing new to install.
  EXPECT_TRUE(notifier_->posted().empty());
  EXPECT_EQ(defaults_->boolValue(kPendingResourceReloadKey), true);
  MacDictionarySync::flushPendingSquirrelNotifications(true);
  EXPECT_EQ(notifier_->posted(), std::vector<Request>{Request::reload});
}

// A failure with a lasting cause would otherwise come back at every launch,
// behind switches that show off and so cannot be turned off.
TEST_F(VexoModelsServiceTest, FailedLaunchStoresBothOffForTheNextLaunch) {
  store(true, true);
  installFailure_ = "The Lua plugin is missing.";
  VexoModelsService& first = makeService();
  start(first);
  EXPECT_EQ(shown(), std::pair(false, false));
  EXPECT_EQ(first.error.get(), "The Lua plugin is missing.");
  EXPECT_EQ(stored(), std::pair(std::optional(false), std::optional(false)));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(socket()));

  VexoModelsService& next = makeService();
  start(next);
  EXPECT_EQ(shown(), std::pair(false, false));
  EXPECT_FALSE(next.error.get());
  EXPECT_EQ(installs_, 1);
  EXPECT_FALSE(fs::exists(socket()));
}

// The launch installs and writes the marker off the main thread; a quit
// (the stop sequence's disable) or a switch turned meanwhile waits for that
// and has the last word, and the launch's end, already queued, does
// nothing.
TEST_F(VexoModelsServiceTest, WhatComesDuringTheLaunchHasTheLastWord) {
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "both switches turned off");
    store(true, true);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    holdInstall_ = [&entered, released] {
      entered.set_value();
      released.wait_for(30s);
    };
    VexoModelsService& service = makeService();
    service.start();
    const bool inside = entered.get_future().wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(service.isStarting());
    EXPECT_FALSE(fs::exists(socket()));
    // The marker is written after the installer returns, while the main
    // thread goes on.
    release.set_value();
    ASSERT_TRUE(inside);
    if (quit) {
      service.disable();
    } else {
      service.setEnabled(false, false);
    }
    EXPECT_FALSE(service.isStarting());
    bool queued = false;
    MainQueue::shared().post([&queued] { queued = true; });
    ASSERT_TRUE(loop_.runUntil([&] { return queued; }, 20s));

    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_EQ(ask("X"), std::nullopt);
    EXPECT_FALSE(changes_.isPolling());
    EXPECT_FALSE(service.error.get());
    // A quit keeps the switches for the next launch; turned off, they stay
    // off.
    const std::optional<bool> kept = quit;
    EXPECT_EQ(stored(), std::pair(kept, kept));
    EXPECT_EQ(shown(), std::pair(quit, quit));
    holdInstall_ = nullptr;
    service_.reset();
  }
}

// A model that runs out of memory while it loads is a missing model like
// any other: the socket keeps serving and the window hears what is missing.
TEST_F(VexoModelsServiceTest, AConfigurationOutOfMemoryKeepsServing) {
  engine_ = std::make_shared<VexoModelsEngine>(VexoModelsEngine::Models{
      &teacher_, &recovery_, models_.path(),
      [](const fs::path&, std::string* failure) -> std::unique_ptr<ExactSentenceDecoder> {
        *failure = ExactSentenceDecoder::kDecoderFileName;
        throw std::bad_alloc();
      }});
  VexoModelsService& service = makeService();
  start(service);
  service.setEnabled(false, true);
  ASSERT_TRUE(waitForConfiguration());
  const auto& missing = service.missingModels.get();
  EXPECT_NE(std::find_if(missing.begin(), missing.end(),
                         [](const VexoModelsEngine::MissingModel& model) {
                           return model.feature == Feature::sentenceDecoder &&
                                  model.file == ExactSentenceDecoder::kDecoderFileName;
                         }),
            missing.end());
  EXPECT_EQ(shown(), std::pair(false, true));
  const std::optional<std::string> proposals = ask("P\t0\tnihap");
  ASSERT_TRUE(proposals);
  EXPECT_TRUE(proposals->starts_with("OK\tnihao")) << *proposals;
}

TEST_F(VexoModelsServiceTest, AnErrorStaysUntilTheWindowResetsIt) {
  VexoModelsService& service = makeService();
  start(service);
  installFailure_ = "The Lua plugin is missing.";
  service.setEnabled(true, false);
  EXPECT_EQ(shown(), std::pair(false, false));
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_FALSE(defaults_->contains(VexoModelsService::kContextRerankingKey));

  installFailure_.reset();
  service.setEnabled(true, false);
  EXPECT_EQ(shown(), std::pair(true, false));
  EXPECT_EQ(service.error.get(), "The Lua plugin is missing.");
  service.error.set(std::nullopt);
  service.setEnabled(true, true);
  EXPECT_FALSE(service.error.get());
}

TEST_F(VexoModelsServiceTest, ARedeployWaitsUntilRimeIsNoLongerCurrent) {
  installChanges_ = true;
  monitor_->set(kRime);
  VexoModelsService& service = makeService();
  start(service);
  service.setEnabled(true, false);
  inputMethod_.settle(loop_);
  EXPECT_TRUE(notifier_->posted().empty());
  EXPECT_EQ(defaults_->boolValue(kPendingResourceReloadKey), true);

  // Another mode of Rime is still Rime.
  changeSourceTo(InputSource{std::string(InputSourceMonitor::kRimeIdentifier) + ".Hant", std::nullopt});
  EXPECT_TRUE(notifier_->posted().empty());

  changeSourceTo(kKeyboard);
  EXPECT_EQ(notifier_->posted(), std::vector<Request>{Request::reload});
  EXPECT_FALSE(defaults_->contains(kPendingResourceReloadKey));
  changeSourceTo(InputSource{"pinyin", std::nullopt});
  EXPECT_EQ(notifier_->posted().size(), 1u);
}

TEST_F(VexoModelsServiceTest, ARedeployGoesOutAtOnceWhenRimeIsNotCurrent) {
  installChanges_ = true;
  VexoModelsService& service = makeService();
  start(service);
  service.setEnabled(false, true);
  inputMethod_.settle(loop_);
  EXPECT_EQ(notifier_->posted(), std::vector<Request>{Request::reload});
  // Updating a running feature installs nothing and asks for nothing.
  service.setEnabled(true, true);
  inputMethod_.settle(loop_);
  EXPECT_EQ(notifier_->posted().size(), 1u);
}

// Quick toggles hand configure, unload, configure to the engine in that
// order: the engine ends configured, never unloaded behind switches that
// show on.
TEST_F(VexoModelsServiceTest, RapidTogglesLeaveTheEngineConfigured) {
  VexoModelsService& service = makeService();
  start(service);
  for (int round = 0; round < 3; ++round) {
    service.setEnabled(true, false);
    service.setEnabled(false, false);
    service.setEnabled(false, true);
    ASSERT_EQ(shown(), std::pair(false, true));
    ASSERT_TRUE(waitForConfiguration());
    EXPECT_EQ(service.missingModels.get(), engine_->missingModels());
    const std::optional<std::string> proposals = ask("P\t0\tnihap");
    ASSERT_TRUE(proposals);
    EXPECT_TRUE(proposals->starts_with("OK\tnihao")) << *proposals;
    service.setEnabled(false, false);
  }
}

TEST(VexoModelsServiceMessageTest, MissingModelTextsNameTheFile) {
  using Missing = VexoModelsEngine::MissingModel;
  for (const Missing& missing : {Missing{Feature::contextReranking, "ContextTeacher.bin"},
                                 Missing{Feature::typoRecovery, "phonetic.bin"},
                                 Missing{Feature::sentenceDecoder, "PinyinDecoder.bin"}}) {
    const std::string text = VexoModelsService::missingModelMessage(missing);
    EXPECT_NE(text.find(missing.file), std::string::npos) << text;
    EXPECT_EQ(text.find("%@"), std::string::npos) << text;
  }
  EXPECT_NE(VexoModelsService::missingModelMessage({Feature::contextReranking, "a"}),
            VexoModelsService::missingModelMessage({Feature::typoRecovery, "a"}));
}

}  // namespace
}  // namespace vexo

// The models service against the real front end: Fcitx5 with its Rime
// addon on a private bus, the real installer writing into its Rime folder,
// the real socket and engine, the reload request held back while Rime is
// current and sent once it is not. Keys typed through Fcitx5's input
// context then get the filter's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/MacDictionarySync.h"
#include "kit/EventLoopWait.h"
#include "kit/Fcitx5Session.h"
#include "kit/Sanitizers.h"
#include "kit/TempDir.h"
#include "models/ModelsInstaller.h"
#include "models/RiggedModels.h"
#include "models/VexoModelsService.h"
#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceChanges.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using namespace std::chrono_literals;

TEST(VexoModelsServiceFcitx5Test, SwitchesInstallDeployAndChangeWhatFcitx5Offers) {
  if (const std::string why = test::Fcitx5Session::unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Fcitx5 loads the build's vexo_ipc module, which the sanitizer build
  // instruments: it cannot load into an uninstrumented process.
  if (test::kUnderSanitizers) GTEST_SKIP() << "Fcitx5 cannot load a module built with the sanitizers";
  test::Fcitx5Session session;  // HOME, the XDG folders and the bus are the session's from here
  const std::vector<std::string> natural = session.candidates("nihap");
  const std::vector<std::string> naturalNi = session.candidates("ni");
  ASSERT_FALSE(natural.empty());

  // The application's resources as the build stages them: the script and
  // the module the installer copies.
  test::ScopedEnv resources("VEXO_RESOURCES_DIR", VEXO_STAGED_RESOURCES_DIR);
  // The engine's models: the generated key recovery, the shipped lexicon and
  // vocabulary, a teacher preferring 拟 (and 好 far more, so that a mistyped
  // 你好 is worth offering) and a decoder reading 泥豪.
  test::TempDir models;
  for (const char* name : {"phonetic.bin", "characters.bin", ModelVocabulary::kFileName,
                           ExactSentenceDecoder::kLexiconFileName}) {
    fs::copy_file(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / name, models / name);
  }
  const std::optional<ModelVocabulary> vocabulary = ModelVocabulary::read(models / ModelVocabulary::kFileName);
  ASSERT_TRUE(vocabulary);
  test::writeRiggedTeacher(models.path(),
                           {{vocabulary->id(U'拟').value(), 3.0f}, {vocabulary->id(U'好').value(), 9.0f}}, -4.0f);
  test::writeRiggedDecoder(models.path(), {{vocabulary->id(U'泥').value(), 2.0f}, {vocabulary->id(U'豪').value(), 2.0f}});
  NativeContextualTeacher teacher(models.path());
  ChineseKeyRecovery recovery(teacher, models.path());
  auto engine = std::make_shared<VexoModelsEngine>(VexoModelsEngine::Models{&teacher, &recovery, models.path()});

  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
  UserDefaults::setStandard(defaults);
  // The real monitor and notifier, over the session's bus.
  InputSourceMonitor::setShared(nullptr);
  InputMethodNotifier::setShared(nullptr);
  InputSourceChanges changes(nullptr, 50ms);
  VexoModelsService::Parts parts;
  parts.engine = engine;
  parts.inputSourceChanges = &changes;
  VexoModelsService service(std::move(parts));

  service.setEnabled(true, true);
  ASSERT_FALSE(service.error.get()) << *service.error.get();
  const fs::path rime = session.rimeFolder();
  EXPECT_TRUE(fs::exists(rime / "lua/vexo_models.lua"));
  EXPECT_TRUE(fs::exists(rime / "lua/vexo_ipc.so"));
  EXPECT_NE(test::readAll(rime / "luna_pinyin_simp.custom.yaml").find("lua_filter@*vexo_models"), std::string::npos);
  // Rime is the current input method: the redeploy waits.
  EXPECT_EQ(defaults->boolValue(kPendingResourceReloadKey), true);

  // Another input method becomes current; the service sees it and the
  // reload goes out.
  session.setInputMethod("keyboard-us");
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return !defaults->contains(kPendingResourceReloadKey); }))
      << "the held-back reload was not sent";
  session.setInputMethod("rime");
  ASSERT_TRUE(test::Fcitx5Session::waitForFile(rime / "build/luna_pinyin_simp.schema.yaml", [](const std::string& text) {
    return text.find("lua_filter@*vexo_models") != std::string::npos;
  })) << session.log();
  session.waitForRime();

  // Deployed, a second installation writes nothing and asks for nothing.
  const auto patched = fs::last_write_time(rime / "luna_pinyin_simp.custom.yaml");
  EXPECT_FALSE(ModelsInstaller::install());
  EXPECT_EQ(fs::last_write_time(rime / "luna_pinyin_simp.custom.yaml"), patched);

  // The mistyped code: 你好 offered first, with the code it stands for.
  const std::vector<std::string> typo = session.candidates("nihap");
  ASSERT_FALSE(typo.empty());
  EXPECT_EQ(typo.front(), "你好 nihao") << test::joinedCandidates(typo);
  // The whole code read exactly: the decoded sentence follows the exact
  // first candidate.
  const std::vector<std::string> exact = session.candidates("nihao");
  ASSERT_GE(exact.size(), 2u);
  EXPECT_EQ(exact[1], "泥豪") << test::joinedCandidates(exact);
  // After a commit, the teacher's favourite comes first.
  session.type("wo ");
  const std::vector<std::string> afterWo = session.candidates("ni");
  ASSERT_FALSE(afterWo.empty());
  EXPECT_EQ(afterWo.front(), "拟") << test::joinedCandidates(afterWo);

  // Both off: the marker goes, and Fcitx5 offers exactly what Rime does.
  service.setEnabled(false, false);
  EXPECT_EQ(session.candidates("nihap"), natural);
  session.type("wo ");
  EXPECT_EQ(session.candidates("ni"), naturalNi);

  service.disable();
  UserDefaults::setStandard(nullptr);
  InputSourceMonitor::setShared(nullptr);
  InputMethodNotifier::setShared(nullptr);
}

}  // namespace
}  // namespace vexo

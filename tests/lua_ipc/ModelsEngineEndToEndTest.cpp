// The models engine behind the real server socket, asked by the vexo_ipc
// module in a real Lua state, as the input method's filter asks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "LuaIpc.h"
#include "kit/TempDir.h"
#include "models/RiggedModels.h"
#include "models/VexoModelsEngine.h"
#include "models/VexoModelsServer.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

// A folder holding the shipped files `names` (the key-recovery models the
// build generated unless told), and `models`/`socket` paths beside it.
struct ModelsFolder {
  explicit ModelsFolder(std::initializer_list<const char*> names = {"phonetic.bin", "characters.bin"}) {
    fs::create_directories(models);
    for (const char* name : names) fs::copy_file(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / name, models / name);
  }
  test::TempDir temp;
  const fs::path models = temp / "Models";
  const fs::path socket = temp / "VexoModels/ipc.sock";
};

// An engine over the folder's models, with its own teacher and key recovery.
struct EngineOver {
  explicit EngineOver(const fs::path& models)
      : teacher(models),
        recovery(teacher, models),
        engine(std::make_shared<VexoModelsEngine>(VexoModelsEngine::Models{&teacher, &recovery, models})) {}
  NativeContextualTeacher teacher;
  ChineseKeyRecovery recovery;
  std::shared_ptr<VexoModelsEngine> engine;
};

// The module gives up after its longest limit (250 ms); the first request
// after a load reads the models' pages and fills the caches, which under
// the thread checker on a busy machine can take longer. Answered once
// directly, the requests through the module measure the road, not the load.
void warmUp(VexoModelsEngine& engine) { (void)engine.answer("P\t0\tnihap"); }

TEST(ModelsEngineEndToEndTest, ProposalsAndEvaluationsThroughTheModule) {
  ModelsFolder folder;
  EngineOver over(folder.models);
  auto& engine = over.engine;
  engine->configure(false, true);
  warmUp(*engine);
  VexoModelsServer server(folder.socket, engine);
  server.start();

  test::LuaIpc lua;
  const std::string socket = server.socketPath().string();
  const std::optional<std::string> proposals = lua.request(socket, "P\t0\tnihap\n");
  ASSERT_TRUE(proposals);
  EXPECT_TRUE(proposals->starts_with("OK\tnihao")) << *proposals;

  const std::optional<std::string> evaluation =
      lua.request(socket, "E\t0\tnihap\t\t你\x1f拟\tnihao\x1e你好\x1e拟好\n");
  ASSERT_TRUE(evaluation);
  EXPECT_NE(evaluation->find("你好"), std::string::npos) << *evaluation;
  EXPECT_EQ(lua.request(socket, "E\t0\tnihao\n"), "OK\t0\t\t\t");
  EXPECT_EQ(lua.request(socket, "hello\n"), "OK");

  // Turned off, the engine answers without its models.
  engine->configure(false, false);
  EXPECT_EQ(lua.request(socket, "P\t0\tnihap\n"), "OK");
  server.stop();
}

// Holds the first line it is given, as a model that takes longer than the
// client waits, and hands every other line to the engine at once.
class FirstLineHeld : public ModelsLineHandler {
 public:
  explicit FirstLineHeld(std::shared_ptr<VexoModelsEngine> engine) : engine_(std::move(engine)) {}

  void handle(std::string line, std::stop_token clientGone, Reply reply) override {
    std::lock_guard lock(mutex_);
    if (!held_ && !heldOnce_) {
      heldOnce_ = true;
      held_.emplace(std::move(line), clientGone, std::move(reply));
      return;
    }
    engine_->handle(std::move(line), clientGone, std::move(reply));
  }

  std::optional<std::tuple<std::string, std::stop_token, Reply>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, std::nullopt);
  }

 private:
  std::shared_ptr<VexoModelsEngine> engine_;
  std::mutex mutex_;
  bool heldOnce_ = false;
  std::optional<std::tuple<std::string, std::stop_token, Reply>> held_;
};

TEST(ModelsEngineEndToEndTest, AnAnswerLaterThanTheClientWaitsReachesNobody) {
  ModelsFolder folder;
  EngineOver over(folder.models);
  auto& engine = over.engine;
  engine->configure(false, true);
  warmUp(*engine);
  auto handler = std::make_shared<FirstLineHeld>(engine);
  VexoModelsServer server(folder.socket, handler);
  server.start();
  const std::string socket = server.socketPath().string();

  test::LuaIpc lua;
  // The client's limit passes: nil, and its connection is closed.
  EXPECT_EQ(lua.request(socket, "P\t0\tnihap\n"), std::nullopt);
  auto held = handler->take();
  ASSERT_TRUE(held);
  // The next request is answered on a new connection, with its own answer.
  EXPECT_EQ(lua.request(socket, "P\t0\tnihao\n"), "OK");

  // The server notices the closed connection; the engine then skips the
  // late line instead of answering nobody.
  auto& [line, gone, reply] = *held;
  for (int i = 0; i < 2000 && !gone.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(gone.stop_requested());
  std::atomic<bool> answered = false;
  engine->handle(line, gone, [&](std::string) { answered = true; });
  engine->answer("");  // the engine's queue has run the late line
  EXPECT_FALSE(answered);

  const std::optional<std::string> again = lua.request(socket, "P\t0\tnihap\n");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with("OK\tnihao")) << *again;
  server.stop();
}

// Clients typing on several threads while the switches flip: every answer
// is well formed, and the engine ends in the state the last call asked for.
TEST(ModelsEngineEndToEndTest, ConfigureAndUnloadRaceRequestsInFlight) {
  ModelsFolder folder(
      {"phonetic.bin", "characters.bin", ModelVocabulary::kFileName, ExactSentenceDecoder::kLexiconFileName});
  const fs::path& models = folder.models;
  const std::optional<ModelVocabulary> vocabulary = ModelVocabulary::read(models / ModelVocabulary::kFileName);
  ASSERT_TRUE(vocabulary);
  test::writeRiggedTeacher(models, {{vocabulary->id(U'拟').value(), 3.0f}});
  test::writeRiggedDecoder(models, {{vocabulary->id(U'你').value(), 2.0f}, {vocabulary->id(U'好').value(), 2.0f}});
  EngineOver over(models);
  auto& engine = over.engine;
  NativeContextualTeacher& teacher = over.teacher;
  VexoModelsServer server(folder.socket, engine);
  server.start();
  const std::string socket = server.socketPath().string();

  const std::vector<std::string> lines = {
      "P\t0\tnihap\n",
      "E\t0\tnihap\t我说\t你\x1f拟\tnihao\x1e你好\x1e拟好\n",
      "E\t0\tnihao\t我说\t你好\x1f拟好\t\t11\n",
      "E\t0\tni\t我说\t你\x1f拟\n",
  };
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0;
  std::mutex mutex;
  std::vector<std::string> malformed;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      test::LuaIpc lua;
      lua.setGlobal("P", socket);
      for (std::size_t i = static_cast<std::size_t>(t); !stop; ++i) {
        const std::string& line = lines[i % lines.size()];
        lua.setGlobal("PAYLOAD", line);
        // A generous limit: a slow answer under the checking build is not
        // what this test is about.
        const std::optional<std::string> reply = lua.run("return ipc.request(P, PAYLOAD, 250)");
        if (!reply) continue;
        ++answered;
        const std::size_t tabs = static_cast<std::size_t>(std::count(reply->begin(), reply->end(), '\t'));
        const bool ok = reply->starts_with("OK") && (line[0] == 'P' || tabs == 6);
        if (!ok) {
          std::lock_guard lock(mutex);
          malformed.push_back(line + " -> " + *reply);
        }
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    engine->configure(round % 3 != 0, true);
    engine->unload();
    engine->configure(true, round % 2 == 0);
  }
  engine->configure(false, true);
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(malformed.empty()) << malformed.front();

  // Ordered as called: the last configuration holds, not an unload before it.
  EXPECT_TRUE(engine->missingModels().empty());
  EXPECT_TRUE(teacher.isLoaded());  // its statistics serve the typo offers
  warmUp(*engine);
  test::LuaIpc lua;
  const std::optional<std::string> proposals = lua.request(socket, "P\t0\tnihap\n");
  ASSERT_TRUE(proposals);
  EXPECT_TRUE(proposals->starts_with("OK\tnihao")) << *proposals;
  EXPECT_EQ(lua.request(socket, "E\t0\tni\t我说\t你\x1f拟\n"), "OK\t0\t\t\t\t\t");  // reranking off

  engine->unload();
  EXPECT_FALSE(teacher.isLoaded());
  EXPECT_EQ(lua.request(socket, "P\t0\tnihap\n"), "OK");
  server.stop();
}

}  // namespace
}  // namespace vexo

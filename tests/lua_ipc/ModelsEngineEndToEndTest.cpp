// The models engine behind the real server socket, asked by the vexo_ipc
// module in a real Lua state, as the input method's filter asks it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "LuaIpc.h"
#include "kit/TempDir.h"
#include "models/VexoModelsEngine.h"
#include "models/VexoModelsServer.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

TEST(ModelsEngineEndToEndTest, ProposalsAndEvaluationsThroughTheModule) {
  test::TempDir temp;
  const fs::path models = temp / "Models";
  fs::create_directories(models);
  for (const char* name : {"phonetic.bin", "characters.bin"}) {
    fs::copy_file(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / name, models / name);
  }
  NativeContextualTeacher teacher(models);
  ChineseKeyRecovery recovery(teacher, models);
  auto engine = std::make_shared<VexoModelsEngine>(VexoModelsEngine::Models{&teacher, &recovery, models});
  engine->configure(false, true);
  VexoModelsServer server(temp / "VexoModels/ipc.sock", engine);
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

}  // namespace
}  // namespace vexo

// The whole road inside the input method: librime runs a Lua filter that
// loads vexo_ipc from the user folder and asks the models server which
// candidate to promote. The kit's librime environment is set up once, for
// this suite only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RimeLuaSuite.h"
#include "models/ScriptedLineHandler.h"
#include "models/VexoModelsServer.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::ScriptedLineHandler;

// What the scripted models answer.
enum class Mode { promoteThird, silent };

class ModelsFilterEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::RimeTestSetup setup;
    setup.schemas = {"luna_pinyin"};
    setup.builtFiles = {"luna_pinyin.schema.yaml"};
    setup.prepareUser = [](const fs::path& user) {
      file::writeFileAtomically(user / "luna_pinyin.custom.yaml",
                                "patch:\n  \"engine/filters/@next\": lua_filter@*vexo_test_filter\n");
      fs::create_directories(user / "lua");
      fs::copy_file(fs::path(VEXO_TEST_DATA_DIR) / "lua_ipc/vexo_test_filter.lua",
                    user / "lua/vexo_test_filter.lua");
      fs::copy_file(VEXO_IPC_MODULE, user / "lua/vexo_ipc.so");
    };
    // Only this suite needs librime: the module's own tests run without it.
    suite = new test::RimeLuaSuite(std::move(setup));
  }

  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    handler = std::make_shared<ScriptedLineHandler>(
        [this](const std::string& line) -> std::optional<std::string> {
          if (mode == Mode::silent) return std::nullopt;
          return line.starts_with("E\t") ? "OK\t3\t\t\t\t\t" : "OK";
        });
    session = std::make_unique<test::RimeLuaSession>("luna_pinyin");
  }

  void TearDown() override { session.reset(); }

  // Types `keys` afresh and returns the first page of candidates.
  std::vector<std::string> candidatesFor(const std::string& keys) { return test::textsOf(session->type(keys)); }

  static inline test::RimeLuaSuite* suite = nullptr;

  std::atomic<Mode> mode{Mode::promoteThird};
  std::shared_ptr<ScriptedLineHandler> handler;
  std::unique_ptr<test::RimeLuaSession> session;
};

TEST_F(ModelsFilterEndToEndTest, ServerReordersCandidatesAndItsAbsenceChangesNothing) {
  const std::vector<std::string> natural = candidatesFor("ni");
  ASSERT_GE(natural.size(), 5u) << "luna_pinyin gave too few candidates for \"ni\"";

  VexoModelsServer server(VexoModelsServer::defaultSocketPath(), handler);
  server.start();
  std::vector<std::string> promoted = natural;
  std::rotate(promoted.begin(), promoted.begin() + 2, promoted.begin() + 3);
  EXPECT_EQ(candidatesFor("ni"), promoted);

  // What the filter sent for the whole code: the first five, in order.
  std::string expected = "E\t0\tni\t\t";
  for (int i = 0; i < 5; ++i) expected += (i ? "\x1f" : "") + natural[i];
  auto lines = handler->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());

  // A server that does not answer in time leaves the order alone.
  mode = Mode::silent;
  EXPECT_EQ(candidatesFor("ni"), natural);

  // And so does one that is gone.
  server.stop();
  EXPECT_EQ(candidatesFor("ni"), natural);

  // Back again: the filter's kept connection is stale and is replaced.
  mode = Mode::promoteThird;
  server.start();
  EXPECT_EQ(candidatesFor("ni"), promoted);
}

}  // namespace
}  // namespace vexo

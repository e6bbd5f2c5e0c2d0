// The Lua syntax check: real Lua from the process, and stand-in functions
// for the failures a real Lua does not produce on demand.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/RimeEngine.h"
#include "engine/RimeEngineLua.h"
#include "kit/TestInterface.h"

namespace vexo {
namespace {

struct LuaCase {
  const char* name;
  std::string source;
  std::optional<std::string> expected;  // nullopt: valid
};

class RimeEngineLuaTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
};

TEST_F(RimeEngineLuaTest, ChecksSourceWithTheProcessLua) {
  ASSERT_TRUE(RimeEngineLua::fromProcess().complete());
  const LuaCase cases[] = {
      {"valid", "local function f(x) return x + 1 end\nreturn f", std::nullopt},
      {"empty", "", std::nullopt},
      {"syntaxError", "local x = = 1",
       "[string \"check.lua\"]:1: unexpected symbol near '='"},
      {"unclosedOnLineTwo", "if true then\nprint(1)",
       "[string \"check.lua\"]:2: 'end' expected (to close 'if' at line 1) near <eof>"},
      // A precompiled chunk is refused before Lua looks inside it.
      {"binaryChunk", std::string("\x1bLua\x54\x00garbage", 12),
       "attempt to load a binary chunk (mode is 't')"},
      // Compiling never runs the code.
      {"notRun", "os.exit(3)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RimeEngine::validateLua(c.source, "check.lua"), c.expected) << c.name;
  }
}

// Stand-ins for the failures of the Lua runtime itself.
lua_State* dummyState() { return reinterpret_cast<lua_State*>(&dummyState); }
lua_State* noState() { return nullptr; }
int failLoad(lua_State*, const char*, std::size_t, const char*, const char*) { return 3; }
const char* noMessage(lua_State*, int, std::size_t*) { return nullptr; }
int closes = 0;
void countClose(lua_State*) { ++closes; }

TEST_F(RimeEngineLuaTest, WordsTheRuntimesOwnFailures) {
  RimeEngineLua missing = RimeEngineLua::fromProcess();
  missing.toLString = nullptr;
  EXPECT_EQ(RimeEngine::validateLua("return 1", "x", missing),
            "Lua validation is unavailable in this build.");
  EXPECT_EQ(RimeEngine::validateLua("return 1", "x", RimeEngineLua{}),
            "Lua validation is unavailable in this build.");

  RimeEngineLua noAllocation{noState, failLoad, noMessage, countClose};
  closes = 0;
  EXPECT_EQ(RimeEngine::validateLua("return 1", "x", noAllocation),
            "Cannot allocate the Lua validator.");
  EXPECT_EQ(closes, 0);

  RimeEngineLua silent{dummyState, failLoad, noMessage, countClose};
  EXPECT_EQ(RimeEngine::validateLua("return 1", "x", silent), "Invalid Lua syntax.");
  EXPECT_EQ(closes, 1);  // the state is closed on the failure path too
}

}  // namespace
}  // namespace vexo

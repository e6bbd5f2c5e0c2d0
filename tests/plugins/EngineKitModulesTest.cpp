// Registration of EngineKit's engine modules in librime's module registry.
#include <gtest/gtest.h>
#include <rime/component.h>
#include <rime/registry.h>
#include <rime/processor.h>

#include <cstring>

#include "RimeEngineEnvironment.h"

namespace vexo::test {
namespace {

[[maybe_unused]] ::testing::Environment* const kEngine =
    ::testing::AddGlobalTestEnvironment(new RimeTestEnvironment(engineKitSetup()));

TEST(EngineKitModules, HostFindsBothModulesWithTheirApiRecords) {
  struct Case {
    const char* name;
    int apiDataSize;
  };
  for (const Case& c : {Case{"varpage", 20}, Case{"logsink", 28}}) {
    SCOPED_TRACE(c.name);
    RimeModule* module = rime()->find_module(c.name);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->data_size, 36);
    EXPECT_STREQ(module->module_name, c.name);
    ASSERT_NE(module->get_api, nullptr);
    RimeCustomApi* api = module->get_api();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->data_size, c.apiDataSize);
    EXPECT_EQ(module->get_api(), api) << "one record per process";
  }
}

TEST(EngineKitModules, SystemPluginsLoadBeforeOurModules) {
  // The "plugins" module loaded Debian's Lua plugin: its components exist.
  EXPECT_NE(rime::Registry::instance().Find("lua_processor"), nullptr);
  EXPECT_NE(rime::Registry::instance().Find("selector"), nullptr);
}

}  // namespace
}  // namespace vexo::test

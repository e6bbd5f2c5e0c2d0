// One deployed Rime engine per test process, with EngineKit's modules
// loaded: the kit's librime environment on the tiny schemas of
// tests/data/plugins. It is registered once, in EngineKitModulesTest.cpp,
// and shared by every case of the program.
#pragma once

#include <rime_api.h>
#include <rime_logsink_api.h>
#include <rime_varpage_api.h>

#include "kit/RimeTestEnvironment.h"

namespace vexo::test {

inline RimeTestSetup engineKitSetup() {
  // Keeps EngineKit linked, and so its modules registered, under
  // --as-needed: the test may otherwise call none of its symbols.
  rime_require_module_varpage();
  rime_require_module_logsink();

  RimeTestSetup setup;
  setup.sharedData = std::string(VEXO_TEST_DATA_DIR) + "/plugins";
  setup.modules = {"default", "plugins", "logsink", "varpage"};
  setup.builtFiles = {"tiny.prism.bin"};
  setup.minLogLevel = 0;  // the log sink tests need librime's information messages
  return setup;
}

inline RimeApi* rime() { return rime_get_api(); }

inline RimeVarPageApi* varPageApi() {
  RimeModule* module = rime()->find_module("varpage");
  return module && module->get_api ? reinterpret_cast<RimeVarPageApi*>(module->get_api()) : nullptr;
}

inline RimeLogSinkApi* logSinkApi() {
  RimeModule* module = rime()->find_module("logsink");
  return module && module->get_api ? reinterpret_cast<RimeLogSinkApi*>(module->get_api()) : nullptr;
}

}  // namespace vexo::test

// One deployed Rime engine per test process, with EngineKit's modules
// loaded. librime initialises glog in setup, and glog aborts on a second
// initialisation, so the engine is set up once per process by a gtest
// environment (registered in EngineKitModulesTest.cpp) and shared by every
// case of the program.
#pragma once

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <rime_api.h>
#include <rime_logsink_api.h>
#include <rime_varpage_api.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kit/TempDir.h"

namespace vexo::test {

class RimeEngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Keeps EngineKit linked, and so its modules registered, under
    // --as-needed: the test may otherwise call none of its symbols.
    rime_require_module_varpage();
    rime_require_module_logsink();

    userFolder_ = std::make_unique<TempDir>();
    const std::string user = userFolder_->path().string();
    const std::string shared = std::string(VEXO_TEST_DATA_DIR) + "/plugins";
    static const char* modules[] = {"default", "plugins", "logsink", "varpage", nullptr};

    RimeApi* api = rime_get_api();
    RIME_STRUCT(RimeTraits, traits);
    traits.shared_data_dir = shared.c_str();
    traits.user_data_dir = user.c_str();
    traits.distribution_name = "vexo-tests";
    traits.distribution_code_name = "vexo-tests";
    traits.distribution_version = "1";
    traits.app_name = "rime.vexo-tests";
    traits.min_log_level = 0;
    traits.log_dir = user.c_str();
    traits.modules = modules;
    api->setup(&traits);
    // librime copies every message to standard error; the log file in the
    // user folder is enough.
    FLAGS_alsologtostderr = false;
    api->initialize(&traits);
    ASSERT_TRUE(api->start_maintenance(True));
    api->join_maintenance_thread();
    ASSERT_TRUE(std::filesystem::exists(userFolder_->path() / "build" / "tiny.prism.bin"));
  }

  void TearDown() override {
    rime_get_api()->finalize();
    userFolder_.reset();
  }

 private:
  std::unique_ptr<TempDir> userFolder_;
};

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

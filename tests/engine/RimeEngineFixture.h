// A Rime engine on Debian's Rime data and a fresh user folder, deployed with
// the three schemas the engine tests use. The bridge sets librime (and glog)
// up itself, and that set-up is under test here, so these tests take only
// the data folder and the schema list writer from the kit's librime
// environment, not the environment itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/RimeEngine.h"
#include "kit/RimeTestEnvironment.h"
#include "kit/TempDir.h"
#include "platform/Locations.h"

namespace vexo::test {

inline const std::filesystem::path kRimeSharedData = locations::rimeSharedDataFolder();

inline void writeSchemaList(const TempDir& dir, const char* user) {
  writeRimeSchemaList(dir / user, {"luna_pinyin", "luna_pinyin_simp", "double_pinyin_flypy"});
}

class DeployedRimeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    writeSchemaList(dir_, "user");
    engine_ = RimeEngine::create(kRimeSharedData, user());
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(engine_->deploy());
  }
  std::filesystem::path user() const { return dir_ / "user"; }

  TempDir dir_;
  std::unique_ptr<RimeEngine> engine_;
};

}  // namespace vexo::test

// A Rime engine on Debian's Rime data and a fresh user folder, deployed with
// the three schemas the engine tests use.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/RimeEngine.h"
#include "kit/TempDir.h"

namespace vexo::test {

inline const std::filesystem::path kRimeSharedData = "/usr/share/rime-data";

inline void writeSchemaList(const TempDir& dir, const char* user) {
  dir.write(std::string(user) + "/default.custom.yaml",
            "patch:\n"
            "  schema_list:\n"
            "    - schema: luna_pinyin\n"
            "    - schema: luna_pinyin_simp\n"
            "    - schema: double_pinyin_flypy\n");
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

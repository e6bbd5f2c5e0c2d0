// The fixture of the installation-detection tests (foundation and library).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "platform/UserDefaults.h"

namespace vexo::test {

// A temporary home whose data folders stand in for the user's, and a data
// folder list that holds the front end's addon file only when asked.
class InstallationTest : public ::testing::Test {
 protected:
  EnglishInterface english_;
  void SetUp() override {
    defaults_ = makeMemoryUserDefaults();
    UserDefaults::setStandard(defaults_);
  }
  void TearDown() override {
    UserDefaults::setStandard(nullptr);
  }

  void installFrontEnd() { dir_.write("system/fcitx5/addon/rime.conf", "[Addon]\n"); }
  std::filesystem::path rimeFolder() const { return dir_ / "home/.local/share/fcitx5/rime"; }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv dataHome_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv dataDirs_{"XDG_DATA_DIRS", (dir_ / "system").string()};
  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace vexo::test

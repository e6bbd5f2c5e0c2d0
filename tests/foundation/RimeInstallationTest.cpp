#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/AppError.h"
#include "foundation/RimeInstallation.h"
#include "platform/UserDefaults.h"
#include "kit/InstallationHome.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::InstallationTest;

TEST_F(InstallationTest, DetectionTable) {
  struct Case {
    const char* name;
    bool frontEnd;
    enum { none, folder, file } rime;
    std::optional<std::string> expectedName;
    bool canExport;
  };
  const Case cases[] = {
      {"front end, no folder yet", true, Case::none, "Fcitx5", true},
      {"front end and folder", true, Case::folder, "Fcitx5", true},
      {"folder only", false, Case::folder, "Rime", false},
      {"a plain file where the folder would be", false, Case::file, std::nullopt, false},
      {"nothing", false, Case::none, std::nullopt, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "system");
    fs::remove_all(dir_ / "home");
    if (c.frontEnd) installFrontEnd();
    if (c.rime == Case::folder) fs::create_directories(rimeFolder());
    if (c.rime == Case::file) dir_.write("home/.local/share/fcitx5/rime", "not a folder");

    std::vector<RimeInstallation> found = RimeInstallation::detect();
    if (!c.expectedName) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].name, *c.expectedName) << c.name;
    EXPECT_EQ(found[0].dataDirectory, rimeFolder()) << c.name;
    EXPECT_EQ(found[0].canExportWithSquirrel, c.canExport) << c.name;
    EXPECT_EQ(found[0].syncDirectory, rimeFolder() / "sync") << c.name;
  }
}

TEST_F(InstallationTest, DataHomeCountsOnlyWhenAbsolute) {
  installFrontEnd();
  {
    test::ScopedEnv dataHome("XDG_DATA_HOME", (dir_ / "data").string());
    EXPECT_EQ(RimeInstallation::detect().at(0).dataDirectory, dir_ / "data/fcitx5/rime");
  }
  {
    test::ScopedEnv dataHome("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(RimeInstallation::detect().at(0).dataDirectory, rimeFolder());
  }
}

TEST_F(InstallationTest, SyncFolderFromSettings) {
  const fs::path data = dir_ / "rime";
  const fs::path home = dir_ / "home";
  const std::string unreadable =
      "Cannot read the sync folder from " + (data / "installation.yaml").string();
  struct Case {
    std::optional<std::string> settings;  // nullopt: no settings file
    std::optional<fs::path> sync;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::nullopt, data / "sync", std::nullopt},
      {"installation_id: \"abc\"\n", data / "sync", std::nullopt},
      {"sync_dir: \"\"\n", data / "sync", std::nullopt},
      {"sync_dir:\n", data / "sync", std::nullopt},
      {"", data / "sync", std::nullopt},
      {"sync_dir: ~/Dropbox/RimeSync\n", home / "Dropbox/RimeSync", std::nullopt},
      {"sync_dir: \"~\"\n", home, std::nullopt},
      {"sync_dir: ../shared/sync\n", dir_ / "shared/sync", std::nullopt},
      {"sync_dir: mine/./x/\n", data / "mine/x", std::nullopt},
      {"sync_dir: /srv/rime//sync/../s2\n", fs::path("/srv/rime/s2"), std::nullopt},
      {"sync_dir: [a, b]\n", std::nullopt, unreadable},
      {"- just\n- a list\n", std::nullopt, unreadable},
      {"sync_dir: a\nsync_dir: b\n", std::nullopt, unreadable},  // duplicate key
      {"sync_dir: \"unterminated\n", std::nullopt, unreadable},
      {"sync_dir: caf\xe9\n", std::nullopt, unreadable},  // not UTF-8
  };
  for (const Case& c : cases) {
    fs::remove_all(data);
    fs::create_directories(data);
    if (c.settings) dir_.write("rime/installation.yaml", *c.settings);
    RimeInstallation installation("Rime", data, false);
    EXPECT_EQ(installation.syncDirectory, c.sync) << c.settings.value_or("(none)");
    EXPECT_EQ(installation.detectionError, c.error) << c.settings.value_or("(none)");
  }
  // A folder where the settings file should be cannot be read either.
  fs::remove_all(data);
  fs::create_directories(data / "installation.yaml");
  EXPECT_EQ(RimeInstallation("Rime", data, false).detectionError, unreadable);
}


}  // namespace
}  // namespace vexo

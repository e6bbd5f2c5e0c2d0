#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/AppError.h"
#include "foundation/LibraryInstallation.h"
#include "foundation/RimeInstallation.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"
#include "support/TestInterface.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// A temporary home whose data folders stand in for the user's, and a data
// folder list that holds the front end's addon file only when asked.
class InstallationTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
  void SetUp() override {
    defaults_ = makeMemoryUserDefaults();
    UserDefaults::setStandard(defaults_);
  }
  void TearDown() override {
    UserDefaults::setStandard(nullptr);
  }

  void installFrontEnd() { dir_.write("system/fcitx5/addon/rime.conf", "[Addon]\n"); }
  fs::path rimeFolder() const { return dir_ / "home/.local/share/fcitx5/rime"; }

  test::TempDir dir_;
  test::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  test::ScopedEnv dataHome_{"XDG_DATA_HOME", std::nullopt};
  test::ScopedEnv dataDirs_{"XDG_DATA_DIRS", (dir_ / "system").string()};
  std::shared_ptr<UserDefaults> defaults_;
};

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

TEST_F(InstallationTest, LibraryInstallationNeedsAnInstallation) {
  try {
    LibraryInstallation::detect();
    FAIL() << "detected an installation in an empty home";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "No Rime installation found.");
  }
}

TEST_F(InstallationTest, LibraryInstallationFromTheFrontEnd) {
  installFrontEnd();
  dir_.write("home/.local/share/fcitx5/rime/installation.yaml", "sync_dir: /srv/sync\n");
  defaults_->setString("rimeInstallation", "/not/a/detected/folder");  // ignored, kept
  LibraryInstallation chosen = LibraryInstallation::detect();
  EXPECT_TRUE(chosen.squirrel);
  EXPECT_EQ(chosen.library.profile, rimeFolder());
  EXPECT_EQ(chosen.library.learned, fs::path("/srv/sync"));
  EXPECT_EQ(chosen.library.stock, fs::path("/usr/share/rime-data"));
  EXPECT_EQ(chosen.library.runtime, std::nullopt);
  EXPECT_EQ(defaults_->string("rimeInstallation"), "/not/a/detected/folder");
}

TEST_F(InstallationTest, LibraryInstallationWithoutFrontEnd) {
  fs::create_directories(rimeFolder());
  dir_.write("home/.local/share/fcitx5/rime/installation.yaml", "sync_dir: [broken\n");
  defaults_->setString("rimeInstallation", rimeFolder().string());
  LibraryInstallation chosen = LibraryInstallation::detect();
  EXPECT_FALSE(chosen.squirrel);
  // The unreadable settings leave the sync folder absent; detection goes on.
  EXPECT_EQ(chosen.library.learned, std::nullopt);
  // The first existing shared data folder; Debian's is always there in tests.
  const fs::path expectedStock = fs::exists("/usr/local/share/rime-data")
                                     ? fs::path("/usr/local/share/rime-data")
                                     : fs::path("/usr/share/rime-data");
  EXPECT_EQ(chosen.library.stock, expectedStock);
}

}  // namespace
}  // namespace vexo

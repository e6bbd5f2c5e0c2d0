#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "foundation/AppError.h"
#include "kit/InstallationHome.h"
#include "library/LibraryInstallation.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::InstallationTest;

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

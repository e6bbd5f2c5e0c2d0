#include "platform/Locations.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "kit/TempDir.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using Env = std::optional<std::string>;

fs::path passwordHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry ? fs::path(entry->pw_dir) : fs::path();
}

struct LocationCase {
  const char* name;
  Env home, configHome, cacheHome, dataHome;
  fs::path expectedHome, expectedConfig, expectedCaches, expectedSupport;
};

TEST(Locations, FollowHomeAndXdgAtCallTime) {
  const fs::path pw = passwordHome();
  ASSERT_FALSE(pw.empty());
  const LocationCase cases[] = {
      {"defaults_under_home", "/h1", {}, {}, {}, "/h1", "/h1/.config", "/h1/.cache",
       "/h1/.local/share"},
      {"another_home", "/h2", {}, {}, {}, "/h2", "/h2/.config", "/h2/.cache", "/h2/.local/share"},
      {"absolute_xdg_wins", "/h1", "/x/config", "/x/cache", "/x/data", "/h1", "/x/config",
       "/x/cache", "/x/data"},
      {"relative_xdg_ignored", "/h1", "rel/config", "./cache", "data", "/h1", "/h1/.config",
       "/h1/.cache", "/h1/.local/share"},
      {"empty_xdg_ignored", "/h1", "", "", "", "/h1", "/h1/.config", "/h1/.cache",
       "/h1/.local/share"},
      {"no_home_uses_password_database", {}, {}, {}, {}, pw, pw / ".config", pw / ".cache",
       pw / ".local/share"},
      {"relative_home_ignored", "relative", {}, {}, {}, pw, pw / ".config", pw / ".cache",
       pw / ".local/share"},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
    ScopedEnv cache("XDG_CACHE_HOME", c.cacheHome);
    ScopedEnv data("XDG_DATA_HOME", c.dataHome);
    EXPECT_EQ(locations::home(), c.expectedHome);
    EXPECT_EQ(locations::configHome(), c.expectedConfig);
    EXPECT_EQ(locations::cachesFolder(), c.expectedCaches);
    EXPECT_EQ(locations::applicationSupportFolder(), c.expectedSupport);
    EXPECT_EQ(locations::rimeUserFolder(), c.expectedSupport / "fcitx5/rime");
  }
}

TEST(Locations, SystemRimeFolders) {
  EXPECT_EQ(locations::rimeSharedDataFolder(), "/usr/share/rime-data");
  const fs::path plugins = locations::rimePluginFolder();
  EXPECT_EQ(plugins.parent_path().parent_path(), "/usr/lib");
  EXPECT_EQ(plugins.filename(), "rime-plugins");
  // Debian's librime-plugin-lua is installed for the tests: the folder is
  // where the system keeps it, not a guess.
  EXPECT_TRUE(fs::exists(plugins / "librime-lua.so")) << plugins;
  EXPECT_TRUE(fs::is_directory(locations::rimeSharedDataFolder()));
}

}  // namespace
}  // namespace vexo

// Opening at login through an XDG autostart entry: written, read back,
// turned off by the desktop's own keys, removed; and the Exec line quoting
// that keeps any executable path one argument.
#include "app/LoginItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

TEST(LoginItemTest, EnableWritesAnEntryAndDisableRemovesIt) {
  test::TempDir home;
  XdgAutostartItem item(home / "config/autostart", "/usr/bin/vexo-companion");
  EXPECT_FALSE(item.isEnabled());
  item.enable();
  EXPECT_TRUE(item.isEnabled());
  const std::string entry = test::readAll(item.entryPath());
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/vexo-companion\"\n"), std::string::npos) << entry;
  EXPECT_EQ(fs::status(item.entryPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  item.disable();
  EXPECT_FALSE(item.isEnabled());
  EXPECT_FALSE(fs::exists(item.entryPath()));
  item.disable();  // nothing to remove is no failure
}

// The desktop's own ways of turning an entry off count as off.
TEST(LoginItemTest, HiddenOrDisabledEntriesAreOff) {
  test::TempDir home;
  XdgAutostartItem item(home / "autostart", "/usr/bin/vexo-companion");
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\n[Other Group]\nHidden=true\n", true},
      {"[Desktop Entry]\n# Hidden=true\n", true},
  };
  for (const auto& c : cases) {
    home.write("autostart/vexo-companion.desktop", c.text);
    EXPECT_EQ(item.isEnabled(), c.enabled) << c.text;
  }
}

TEST(LoginItemTest, ExecValueKeepsEveryPathOneArgument) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/vexo-companion", "\"/usr/bin/vexo-companion\""},
      {"/home/a b/vexo", "\"/home/a b/vexo\""},
      {"/x/$HOME/\"q\"/`c`/back\\slash", "\"/x/\\\\$HOME/\\\\\"q\\\\\"/\\\\`c\\\\`/back\\\\\\\\slash\""},
      {"/x/100%/vexo", "\"/x/100%%/vexo\""},
  };
  for (const auto& c : cases) EXPECT_EQ(XdgAutostartItem::execValue(c.path), c.exec) << c.path;
  EXPECT_THROW(XdgAutostartItem::execValue("/x/line\nbreak"), std::system_error);
}

// A failed write leaves the state as it was and says why.
TEST(LoginItemTest, FailureToWriteThrowsAndChangesNothing) {
  test::TempDir home;
  home.write("autostart", "a file where the folder should be");
  XdgAutostartItem item(home / "autostart", "/usr/bin/vexo-companion");
  EXPECT_THROW(item.enable(), std::system_error);
  EXPECT_FALSE(item.isEnabled());
}

TEST(LoginItemTest, ForThisProgramStartsThisExecutableFromTheConfigFolder) {
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", (home / "cfg").string());
  XdgAutostartItem item = XdgAutostartItem::forThisProgram();
  EXPECT_EQ(item.entryPath(), home / "cfg/autostart/vexo-companion.desktop");
  item.enable();
  const std::string entry = test::readAll(item.entryPath());
  EXPECT_NE(entry.find(XdgAutostartItem::execValue(fs::read_symlink("/proc/self/exe"))), std::string::npos);
}

}  // namespace
}  // namespace vexo

// The links an engine start makes from its user folder into the shared data
// folder: which names are linked, which are recorded as the bridge's own,
// and that the user's own files and links are never touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/RimeEngine.h"
#include "engine/RimeEngineLinks.h"
#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

struct Folders {
  fs::path shared, user, outside;
};

std::string linkTarget(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return "";
  return fs::read_symlink(path, error).string();
}

void writeList(const fs::path& user, const std::vector<std::string>& names) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
  for (const auto& name : names) xml += "<string>" + name + "</string>\n";
  xml += "</array>\n</plist>\n";
  std::ofstream(user / rime_links::kListFileName) << xml;
}

void touch(const fs::path& path) { std::ofstream{path}; }

struct LinkCase {
  const char* name;
  std::function<void(const Folders&)> arrange;
  bool starts;
  std::vector<std::string> recorded;  // the list after the start (when it starts)
  std::function<void(const Folders&)> check;
};

const LinkCase kCases[] = {
    {"wantedNamesOnly",
     [](const Folders& f) {
       for (auto name : {"lua", "opencc", ".git", "build", "Licenses", "real_target"}) {
         fs::create_directories(f.shared / name);
       }
       fs::create_directory_symlink(f.shared / "real_target", f.shared / "via_link");
       for (auto name : {"rime.lua", "default.yaml", ".hidden.lua"}) touch(f.shared / name);
     },
     true,
     {"lua", "opencc", "real_target", "rime.lua", "via_link"},
     [](const Folders& f) {
       for (auto name : {"lua", "opencc", "real_target", "rime.lua", "via_link"}) {
         EXPECT_EQ(linkTarget(f.user / name), (f.shared / name).string()) << name;
       }
       for (auto name : {".git", "build", "Licenses", "default.yaml", ".hidden.lua"}) {
         EXPECT_EQ(linkTarget(f.user / name), "") << name;
       }
       EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.user / "build")));  // the engine's own
     }},
    {"recordedLinkWhoseEntryVanishedIsRemoved",
     [](const Folders& f) {
       fs::create_directories(f.shared / "kept");
       fs::create_directory_symlink(f.shared / "gone", f.user / "gone");
       fs::create_directory_symlink(f.shared / "kept", f.user / "kept");
       writeList(f.user, {"gone", "kept"});
     },
     true,
     {"kept"},
     [](const Folders& f) {
       EXPECT_FALSE(fs::exists(fs::symlink_status(f.user / "gone")));
       EXPECT_EQ(linkTarget(f.user / "kept"), (f.shared / "kept").string());
     }},
    {"recordedLinkPointingElsewhereIsRenewed",
     [](const Folders& f) {
       fs::create_directories(f.shared / "opencc");
       fs::create_directories(f.outside / "old");
       fs::create_directory_symlink(f.outside / "old", f.user / "opencc");
       writeList(f.user, {"opencc"});
     },
     true,
     {"opencc"},
     [](const Folders& f) {
       EXPECT_EQ(linkTarget(f.user / "opencc"), (f.shared / "opencc").string());
       EXPECT_TRUE(fs::exists(f.outside / "old"));
     }},
    {"usersOwnLinksAndFoldersStay",
     [](const Folders& f) {
       fs::create_directories(f.shared / "opencc");
       fs::create_directories(f.shared / "mine");
       fs::create_directories(f.outside / "elsewhere");
       // Unrecorded: a link of the user's under a name the shared folder no
       // longer has, a dangling "lua" with no list at all, and a real folder
       // under a wanted name.
       fs::create_directory_symlink(f.outside / "elsewhere", f.user / "notes");
       fs::create_directory_symlink(f.outside / "missing", f.user / "lua");
       fs::create_directories(f.user / "opencc");
       fs::create_directory_symlink(f.outside / "elsewhere", f.user / "mine");
     },
     true,
     {},
     [](const Folders& f) {
       EXPECT_EQ(linkTarget(f.user / "notes"), (f.outside / "elsewhere").string());
       EXPECT_EQ(linkTarget(f.user / "lua"), (f.outside / "missing").string());
       EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.user / "opencc")));
       EXPECT_EQ(linkTarget(f.user / "mine"), (f.outside / "elsewhere").string());
     }},
    {"hostileNamesInTheListAreIgnored",
     [](const Folders& f) {
       fs::create_directories(f.outside / "victim");
       fs::create_directory_symlink(f.outside / "victim", f.user.parent_path() / "escape");
       fs::create_directory_symlink(f.outside / "victim", f.user / ".dot");
       writeList(f.user, {"../escape", ".dot", "a/b", "", ".."});
     },
     true,
     {},
     [](const Folders& f) {
       EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f.user.parent_path() / "escape")));
       EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f.user / ".dot")));
     }},
    {"danglingLinkOfTheUserUnderAWantedNameFailsTheStart",
     [](const Folders& f) {
       fs::create_directories(f.shared / "lua");
       fs::create_directory_symlink(f.outside / "missing", f.user / "lua");
       writeList(f.user, {});
     },
     false,
     {},
     [](const Folders& f) {
       EXPECT_EQ(linkTarget(f.user / "lua"), (f.outside / "missing").string());
     }},
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class RimeEngineLinksTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(RimeEngineLinksTest, StartLinksTheSharedFolder) {
  const LinkCase& c = GetParam();
  test::TempDir dir;
  Folders folders{dir / "shared", dir / "user", dir / "outside"};
  fs::create_directories(folders.shared);
  fs::create_directories(folders.user);
  fs::create_directories(folders.outside);
  c.arrange(folders);

  auto engine = RimeEngine::create(folders.shared, folders.user);
  ASSERT_EQ(engine != nullptr, c.starts);
  if (c.starts) {
    EXPECT_EQ(rime_links::readLinkList(folders.user / rime_links::kListFileName), c.recorded);
  }
  c.check(folders);
  if (engine) engine->close();
  // A failed start gives the runtime back: the next one may start.
  if (!c.starts) {
    fs::remove(folders.user / "lua");
    EXPECT_NE(RimeEngine::create(folders.shared, folders.user), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RimeEngineLinksTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RimeEngineLinkList, UnreadableListsReadAsNone) {
  test::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"empty", ""},
      {"notAPlist", "lua\nopencc\n"},
      {"aDictionary", "<plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>"},
  };
  EXPECT_EQ(rime_links::readLinkList(dir / "missing.plist"), std::nullopt);
  for (const auto& [name, content] : cases) {
    EXPECT_EQ(rime_links::readLinkList(dir.write(name, content)), std::nullopt) << name;
  }
  // Entries that are not texts are skipped.
  auto mixed = dir.write("mixed", "<plist version=\"1.0\"><array><string>lua</string><integer>3</integer>"
                                  "<string>opencc</string></array></plist>");
  EXPECT_EQ(rime_links::readLinkList(mixed), (std::vector<std::string>{"lua", "opencc"}));
}

}  // namespace
}  // namespace vexo

#include "library/LibraryPolicy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "kit/TestInterface.h"

namespace vexo::library {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSnapshotPath = "Learned/main/luna_pinyin.userdb.txt";
const std::string kNameLine = "#@/db_name\tluna_pinyin";

class LibraryPolicyTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;

  // The message validate() throws, or nullopt when it accepts `files`.
  static std::optional<std::string> validationError(const FilesMap& files) {
    try {
      validate(files);
    } catch (const AppError& error) {
      return error.message();
    }
    return std::nullopt;
  }

  static std::string invalidResource(const std::string& path) {
    return "Invalid or duplicate Rime resource: " + path;
  }
  static std::string invalidLearned(const std::string& path) {
    return "Invalid learned dictionary: " + path;
  }
};

// A snapshot file that passes validation for `path`.
LibraryFile snapshotFor(std::string_view path) {
  return {"# Rime user dictionary\n#@/db_name\t" + *learnedDictionaryName(path) + "\n", false};
}

TEST_F(LibraryPolicyTest, PathTable) {
  enum Kind { resource, learned, refused };
  struct Case {
    std::string path;
    Kind kind;
  };
  const std::string folder96(96, 'u');
  const std::string stem96 = std::string(95, 'n') + ".";
  const std::vector<Case> cases = {
      {"default.custom.yaml", resource},
      {"Dicts/Extra.Dict.YAML", resource},
      {"opencc/t2s.json", resource},
      {"user.custom.yaml", resource},
      {"\xE8\xAF\x8D\xE5\xBA\x93/\xE6\x98\x8E\xE6\x9C\x88\xE6\x8B\xBC\xE9\x9F\xB3.dict.yaml",
       resource},  // 词库/明月拼音.dict.yaml
      {"\xC3\x89TUDE.YAML", resource},
      {"build.yaml", resource},
      {"lua/learned_words.lua", resource},
      {"a.yml", resource},
      {"a.lua", resource},
      {"a.txt", resource},
      {"a.tsv", resource},
      {"a.ocd", resource},
      {"a.OCD2", resource},
      {"a.gram", resource},
      {"a.db", resource},
      {"a.bin", resource},
      {"a.stabledb", resource},
      {"a.reverse", resource},
      {"a.Prism", resource},
      {"rime-jit-selected-luna.tsv", resource},
      // No allowed extension, or an empty last component.
      {"", refused},
      {"README", refused},
      {"yaml", refused},
      {"x.", refused},
      {"notes.md", refused},
      {"a.yaml.bak", refused},
      {"a.yaml/", refused},
      // Reserved components, in any letter case and at any depth.
      {"build/x.yaml", refused},
      {"BUILD/x.yaml", refused},
      {"Sync/x.yaml", refused},
      {"trash/x.yaml", refused},
      {"a/Logs/x.txt", refused},
      {"licenses/x.txt", refused},
      {"sub/learned/x.txt", refused},
      {"sub/LEARNED/x.txt", refused},
      {"luna_pinyin.userdb/x.txt", refused},
      {"Luna.UserDB/x.txt", refused},
      {"x.userdb.txt", refused},
      {"sub/X.UserDB.TXT", refused},
      // Installation and front-end files, at any depth.
      {"user.yaml", refused},
      {"sub/User.yaml", refused},
      {"installation.yaml", refused},
      {"a/b/Installation.YAML", refused},
      {"squirrel.yaml", refused},
      {"squirrel.custom.yaml", refused},
      {"weasel.yaml", refused},
      {"Weasel.Custom.yaml", refused},
      {"gestures.tsv", refused},
      {"English.TXT", refused},
      // Components that could name something else than they seem.
      {".hidden.yaml", refused},
      {"sub/.git/x.yaml", refused},
      {"a/../b.yaml", refused},
      {"./a.yaml", refused},
      {"/abs.yaml", refused},
      {"a//b.yaml", refused},
      {"a\\b.yaml", refused},
      {std::string("a\0b.yaml", 8), refused},
      {"caf\xE9.yaml", refused},  // not UTF-8
      // Learned snapshots: the exact pattern only.
      {kSnapshotPath, learned},
      {"Learned/" + folder96 + "/n.userdb.txt", learned},
      {"Learned/main/" + stem96 + ".userdb.txt", learned},
      {"Learned/a-b_C9/x.y-z_0.userdb.txt", learned},
      {"Learned/main/.userdb.txt", refused},
      {"learned/main/x.userdb.txt", refused},
      {"LEARNED/main/x.userdb.txt", refused},
      {"Learned/" + folder96 + "u/n.userdb.txt", refused},
      {"Learned/main/n" + stem96 + ".userdb.txt", refused},
      {"Learned/x.userdb.txt", refused},
      {"Learned//x.userdb.txt", refused},
      {"Learned/main/sub/x.userdb.txt", refused},
      {"Learned/ma.in/x.userdb.txt", refused},
      {"Learned/ma in/x.userdb.txt", refused},
      {"Learned/m\xC3\xA4in/x.userdb.txt", refused},
      {"Learned/main/x.USERDB.TXT", refused},
      {"Learned/main/x.userdb.txtx", refused},
      {"Learned/main/x.userdb.txt/", refused},
      {"Learned/main/x.userdb.txt\n", refused},
      {"/Learned/main/x.userdb.txt", refused},
      {"xLearned/main/x.userdb.txt", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isAllowedResourcePath(c.path), c.kind == resource);
    EXPECT_EQ(isLearnedPath(c.path), c.kind == learned);
    const LibraryFile file = c.kind == learned ? snapshotFor(c.path) : LibraryFile{"x", true};
    const std::optional<std::string> error = validationError({{c.path, file}});
    if (c.kind == refused) {
      EXPECT_EQ(error, invalidResource(c.path));
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
  }
}

TEST_F(LibraryPolicyTest, DictionaryNameIsTheStemOfALearnedPath) {
  EXPECT_EQ(learnedDictionaryName(kSnapshotPath), "luna_pinyin");
  EXPECT_EQ(learnedDictionaryName("Learned/u/a.userdb.userdb.txt"), "a.userdb");
  EXPECT_EQ(learnedDictionaryName("Learned/u/..userdb.txt"), ".");
  EXPECT_EQ(learnedDictionaryName("Learned/u/x.userdb.TXT"), std::nullopt);
  EXPECT_EQ(learnedDictionaryName("u/x.userdb.txt"), std::nullopt);
}

TEST_F(LibraryPolicyTest, LearnedSnapshotNeedsExactlyOneMatchingNameLine) {
  struct Case {
    const char* name;
    std::string data;
    bool bundled;
    bool valid;
  };
  const std::string word = "\xE4\xBD\xA0\xE5\xA5\xBD\tni hao\tc=1 d=0.5 t=3";
  const Case cases[] = {
      {"name line among others", "# Rime user dictionary\n" + kNameLine + "\n#@/db_type\tuserdb\n" + word + "\n", false, true},
      {"name line alone, no final newline", kNameLine, false, true},
      {"CRLF", "# x\r\n" + kNameLine + "\r\n" + word + "\r\n", false, true},
      {"CR", "# x\r" + kNameLine + "\r" + word, false, true},
      {"VT separates", "# x\v" + kNameLine + "\v" + word, false, true},
      {"FF separates", kNameLine + "\f" + word, false, true},
      {"NEL separates", kNameLine + "\xC2\x85" + word, false, true},
      {"LS separates", kNameLine + "\xE2\x80\xA8" + word, false, true},
      {"PS separates", "# x\xE2\x80\xA9" + kNameLine, false, true},
      {"empty lines dropped", "\n\n" + kNameLine + "\n\n\n", false, true},
      {"other prefix lines ignored", "#@/db_name_old\tx\n#@/db_name luna\n" + kNameLine + "\n", false, true},
      {"name line twice", kNameLine + "\n" + kNameLine + "\n", false, false},
      {"second line names another dictionary", kNameLine + "\n#@/db_name\tterra_pinyin\n", false, false},
      {"trailing space", kNameLine + " \n", false, false},
      {"trailing tab", kNameLine + "\t\n", false, false},
      {"other dictionary", "#@/db_name\tterra_pinyin\n", false, false},
      {"name of another case", "#@/db_name\tLuna_Pinyin\n", false, false},
      {"no name line", "# Rime user dictionary\n" + word + "\n", false, false},
      {"space instead of tab", "#@/db_name luna_pinyin\n", false, false},
      {"indented", " " + kNameLine + "\n", false, false},
      {"empty", "", false, false},
      {"bundled", kNameLine + "\n", true, false},
      {"invalid UTF-8", kNameLine + "\n\xFF\tx\n", false, false},
      {"lone surrogate", kNameLine + "\n\xED\xA0\x80\n", false, false},
      // U+00C5 shares its last byte with NEL; it must not end the line.
      {"not a NEL", kNameLine + "\xC3\x85", false, false},
      {"NUL is not a separator", kNameLine + std::string(1, '\0'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> error =
        validationError({{kSnapshotPath, LibraryFile{c.data, c.bundled}}});
    if (c.valid) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, invalidLearned(kSnapshotPath));
    }
  }
}

TEST_F(LibraryPolicyTest, DuplicatesDifferOnlyInCaseOrComposition) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  const Case cases[] = {
      {"ascii case", "Default.yaml", "default.yaml"},
      {"case in a folder", "Dicts/a.yaml", "dicts/a.yaml"},
      {"non-ascii case", "\xC3\x89.yaml", "\xC3\xA9.yaml"},  // É, é
      // Decomposed capital vs composed small: one file only after NFC and
      // lowercasing together.
      {"composition and case", "CAFE\xCC\x81.yaml", "caf\xC3\xA9.yaml"},
      {"learned user folder case", "Learned/Main/a.userdb.txt", "Learned/main/a.userdb.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesMap files;
    for (const std::string& path : {c.first, c.second}) {
      files[path] = isLearnedPath(path) ? snapshotFor(path) : LibraryFile{"x", false};
    }
    ASSERT_EQ(files.size(), 2u) << "the map itself must keep both";
    const std::optional<std::string> error = validationError(files);
    // Which of the two is named depends on the map's order.
    EXPECT_TRUE(error == invalidResource(c.first) || error == invalidResource(c.second))
        << error.value_or("accepted");
  }

  // Composed and decomposed spellings are already one key of the map.
  FilesMap files{{"caf\xC3\xA9.yaml", {"a", false}}, {"cafe\xCC\x81.yaml", {"b", false}}};
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(validationError(files), std::nullopt);
}

TEST_F(LibraryPolicyTest, ValidationStopsAtTheFirstBadEntry) {
  EXPECT_EQ(validationError({}), std::nullopt);
  const LibraryFile good = snapshotFor(kSnapshotPath);
  FilesMap files{{"a.yaml", {"", true}},
                 {"b.yaml", {"", false}},
                 {kSnapshotPath, good},
                 {"Learned/main/terra.userdb.txt", {"no name line", false}},
                 {"z.md", {"", false}}};
  // Map order: "Learned/..." sorts before the lowercase names.
  EXPECT_EQ(validationError(files), invalidLearned("Learned/main/terra.userdb.txt"));
  files.erase("Learned/main/terra.userdb.txt");
  EXPECT_EQ(validationError(files), invalidResource("z.md"));
  files.erase("z.md");
  EXPECT_EQ(validationError(files), std::nullopt);
}

TEST_F(LibraryPolicyTest, FingerprintNamesOriginAndDigest) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(fingerprint("abc", true), "stock:" + abc);
  EXPECT_EQ(fingerprint("abc", false), "user:" + abc);
  EXPECT_EQ(fingerprint("", false),
            "user:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint(std::string("a\0b", 3), true),
            "stock:59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

}  // namespace
}  // namespace vexo::library

#include "platform/Bundle.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kit/TempDir.h"

namespace vexo {
namespace {

using test::ScopedEnv;
using test::TempDir;
using Env = std::optional<std::string>;

// Sets all four language variables at once, so the machine's own locale
// never leaks into a case.
struct LanguageEnv {
  LanguageEnv(Env language, Env lcAll, Env lcMessages, Env lang)
      : language_("LANGUAGE", std::move(language)),
        lcAll_("LC_ALL", std::move(lcAll)),
        lcMessages_("LC_MESSAGES", std::move(lcMessages)),
        lang_("LANG", std::move(lang)) {}
  ScopedEnv language_, lcAll_, lcMessages_, lang_;
};

struct LanguageCase {
  const char* name;
  Env language, lcAll, lcMessages, lang;
  std::vector<std::string> expected;
};

const LanguageCase kLanguageCases[] = {
    {"nothing_set", {}, {}, {}, {}, {}},
    {"lang_only", {}, {}, {}, "fr_FR.UTF-8", {"fr"}},
    {"language_list_beats_lang", "zh_TW:en_GB", {}, {}, "fr_FR.UTF-8", {"zh-Hant", "en", "fr"}},
    {"lc_all_beats_lang", {}, "de_DE.UTF-8", {}, "fr_FR.UTF-8", {"de"}},
    {"lc_messages_beats_lang", {}, {}, "ja_JP.UTF-8", "fr_FR.UTF-8", {"ja"}},
    {"empty_values_ignored", "", "", "", "zh_CN.UTF-8", {"zh-Hans"}},
    {"empty_list_entries_ignored", "::fr:", {}, {}, {}, {"fr"}},
    {"c_locale", {}, {}, {}, "C", {}},
    {"c_utf8_locale", {}, {}, {}, "C.UTF-8", {}},
    {"posix_locale", {}, {}, {}, "POSIX", {}},
    {"c_in_lc_all_hides_lang", {}, "C", {}, "fr_FR.UTF-8", {}},
    {"language_under_c_locale", "de", {}, {}, "C.UTF-8", {"de"}},
    {"english_variants_merge", "en_US:en:en_GB", {}, {}, "en_AU.UTF-8", {"en"}},
    {"hong_kong", {}, {}, {}, "zh_HK.UTF-8", {"zh-Hant"}},
    {"macau", {}, {}, {}, "zh_MO", {"zh-Hant"}},
    {"singapore", {}, {}, {}, "zh_SG.GB2312", {"zh-Hans"}},
    {"bare_zh", "zh", {}, {}, {}, {"zh-Hans"}},
    {"hant_script", "zh_Hant_TW", {}, {}, {}, {"zh-Hant"}},
    {"hans_script_hyphen", "zh-Hans", {}, {}, {}, {"zh-Hans"}},
    {"traditional_hyphen", "zh-TW", {}, {}, {}, {"zh-Hant"}},
    {"modifier_stripped", {}, {}, {}, "sr_RS@latin", {"sr"}},
    {"not_a_locale", "../..:12_34", {}, {}, {}, {}},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class PreferredLanguagesCase : public testing::TestWithParam<LanguageCase> {};

TEST_P(PreferredLanguagesCase, FollowsEnvironment) {
  const LanguageCase& c = GetParam();
  LanguageEnv env(c.language, c.lcAll, c.lcMessages, c.lang);
  EXPECT_EQ(preferredLanguages(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreferredLanguagesCase, testing::ValuesIn(kLanguageCases),
                         [](const auto& info) { return std::string(info.param.name); });

class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("res/en.lproj/Localizable.strings",
               "\"Hello\" = \"Hello\";\n\"OnlyEnglish\" = \"English only\";");
    dir_.write("res/zh-Hans.lproj/Localizable.strings", "\"Hello\" = \"你好\";");
    dir_.write("res/zh-Hant.lproj/Localizable.strings", "\"Hello\" = \"\\U60A8\\U597D\";");
    dir_.write("res/notes.lproj", "a file, not a localization");
    dir_.write("res/Info.plist", "<plist/>");
  }
  void TearDown() override { Bundle::setMain(nullptr); }

  std::shared_ptr<const Bundle> openResources() const {
    auto bundle = Bundle::open(dir_ / "res");
    EXPECT_NE(bundle, nullptr);
    return bundle;
  }

  TempDir dir_;
};

TEST_F(BundleTest, ListsLprojFoldersSorted) {
  auto bundle = openResources();
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"en", "zh-Hans", "zh-Hant"}));
  EXPECT_EQ(bundle->folder(), dir_ / "res");
}

TEST_F(BundleTest, PicksFirstPreferredLanguageItHolds) {
  struct Case {
    Env language, lang;
    const char* key;
    std::string expected;
  } cases[] = {
      {"zh_TW", {}, "Hello", "您好"},
      {"fr:zh_CN:zh_TW", {}, "Hello", "你好"},
      {{}, "zh_HK.UTF-8", "Hello", "您好"},
      {{}, "ja_JP.UTF-8", "Hello", "Hello"},     // unknown language: English
      {{}, "C", "OnlyEnglish", "English only"},  // no preference: English
      // The chosen table lacks the key: the default, not another language.
      {"zh_CN", {}, "OnlyEnglish", "fallback"},
      {"zh_CN", {}, "Missing", "fallback"},
  };
  auto bundle = openResources();
  for (const Case& c : cases) {
    LanguageEnv env(c.language, {}, {}, c.lang);
    EXPECT_EQ(bundle->localizedString(c.key, "fallback"), c.expected)
        << c.language.value_or("-") << " " << c.lang.value_or("-") << " " << c.key;
  }
}

TEST_F(BundleTest, LanguageIsReadAtCallTime) {
  auto bundle = openResources();
  {
    LanguageEnv env("zh_CN", {}, {}, {});
    EXPECT_EQ(bundle->localizedString("Hello", ""), "你好");
  }
  LanguageEnv env("en_US", {}, {}, {});
  EXPECT_EQ(bundle->localizedString("Hello", ""), "Hello");
}

TEST_F(BundleTest, WithoutEnglishUnknownLanguageGetsDefaults) {
  dir_.write("noen/fr.lproj/Localizable.strings", "\"Hello\" = \"Bonjour\";");
  auto bundle = Bundle::open(dir_ / "noen");
  ASSERT_NE(bundle, nullptr);
  {
    LanguageEnv env("de", {}, {}, {});
    EXPECT_EQ(bundle->localizedString("Hello", "default"), "default");
  }
  LanguageEnv env("fr_CA", {}, {}, {});
  EXPECT_EQ(bundle->localizedString("Hello", "default"), "Bonjour");
}

TEST_F(BundleTest, LprojFolderOpenedAsBundleUsesItsOwnTable) {
  LanguageEnv env("en", {}, {}, {});
  auto bundle = Bundle::open(dir_ / "res" / "zh-Hans.lproj");
  ASSERT_NE(bundle, nullptr);
  EXPECT_TRUE(bundle->localizations().empty());
  EXPECT_EQ(bundle->localizedString("Hello", "x"), "你好");
  EXPECT_EQ(bundle->localizedString("Other", "x"), "x");
}

TEST_F(BundleTest, BadTablesCountAsEmpty) {
  dir_.write("bad/en.lproj/Localizable.strings", "\"Hello\" = \"unterminated;");
  dir_.write("bad/fr.lproj/Localizable.strings", "\"Hello\" = \"\xFF\";");
  // Over the size cap: never read, so the valid entry at its start is unseen.
  std::string big = "\"Hello\" = \"Hallo\";\n";
  big.resize((4u << 20) + 1, ' ');
  dir_.write("bad/de.lproj/Localizable.strings", big);
  std::filesystem::create_directories(dir_ / "bad/ja.lproj/Localizable.strings");
  std::filesystem::create_directories(dir_ / "bad/it.lproj");  // no table at all
  auto bundle = Bundle::open(dir_ / "bad");
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en", "fr", "it", "ja"}));
  for (const char* language : {"en", "fr", "de", "ja", "it"}) {
    LanguageEnv env(language, {}, {}, {});
    EXPECT_EQ(bundle->localizedString("Hello", "default"), "default") << language;
  }
}

TEST_F(BundleTest, OpenRejectsWhatIsNotAFolder) {
  EXPECT_EQ(Bundle::open(dir_ / "missing"), nullptr);
  EXPECT_EQ(Bundle::open(dir_ / "res/Info.plist"), nullptr);
  auto empty = Bundle::open(dir_.path());
  ASSERT_NE(empty, nullptr);  // a folder without tables is a bundle of defaults
  EXPECT_EQ(empty->localizedString("Hello", "d"), "d");
}

TEST_F(BundleTest, UrlFindsResourcesDirectlyInside) {
  auto bundle = openResources();
  EXPECT_EQ(bundle->url("Info", "plist"), dir_ / "res/Info.plist");
  EXPECT_EQ(bundle->url("en", "lproj"), dir_ / "res/en.lproj");
  EXPECT_EQ(bundle->url("Info.plist", ""), dir_ / "res/Info.plist");
  EXPECT_EQ(bundle->url("Missing", "plist"), std::nullopt);
  EXPECT_EQ(bundle->url("Info", "json"), std::nullopt);
  // A name is one entry of the folder; it never reaches elsewhere.
  dir_.write("outside.txt", "x");
  EXPECT_EQ(bundle->url("../outside", "txt"), std::nullopt);
  EXPECT_EQ(bundle->url("..", ""), std::nullopt);
  EXPECT_EQ(bundle->url("en.lproj/Localizable", "strings"), std::nullopt);
  EXPECT_EQ(bundle->url("Info", "plist/.."), std::nullopt);
  EXPECT_EQ(bundle->url("", "plist"), std::nullopt);
}

TEST_F(BundleTest, MainFollowsResourcesVariableUntilReplaced) {
  ScopedEnv resources("VEXO_RESOURCES_DIR", (dir_ / "res").string());
  Bundle::setMain(nullptr);
  auto main = Bundle::main();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->folder(), dir_ / "res");
  EXPECT_EQ(Bundle::main(), main);  // created once

  auto other = Bundle::open(dir_ / "res/zh-Hans.lproj");
  Bundle::setMain(other);
  EXPECT_EQ(Bundle::main(), other);

  ScopedEnv unset("VEXO_RESOURCES_DIR", std::nullopt);
  Bundle::setMain(nullptr);
  // Not installed beside the test program: the source tree's folder.
  EXPECT_EQ(Bundle::main()->folder(),
            std::filesystem::path(VEXO_SOURCE_DIR) / "vexo_companion/resources");
}

TEST_F(BundleTest, MainWithMissingFolderGivesDefaults) {
  ScopedEnv resources("VEXO_RESOURCES_DIR", (dir_ / "nowhere").string());
  Bundle::setMain(nullptr);
  auto main = Bundle::main();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->folder(), dir_ / "nowhere");
  EXPECT_EQ(main->localizedString("Hello", "default"), "default");
}

TEST_F(BundleTest, MainIsCreatedOnceAcrossThreads) {
  ScopedEnv resources("VEXO_RESOURCES_DIR", (dir_ / "res").string());
  Bundle::setMain(nullptr);
  std::vector<const Bundle*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = Bundle::main().get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const Bundle*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], Bundle::main().get());
}

}  // namespace
}  // namespace vexo

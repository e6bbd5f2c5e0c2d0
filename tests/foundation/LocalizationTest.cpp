#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "foundation/InterfaceLanguage.h"
#include "foundation/Localization.h"
#include "foundation/LocalizationState.h"
#include "foundation/LocalizedMessages.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"
#include "kit/TempDir.h"

namespace vexo {
namespace {

std::filesystem::path resourcesFolder() {
  return std::filesystem::path(VEXO_SOURCE_DIR) / "vexo_companion/resources";
}

class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults_ = makeMemoryUserDefaults();
    UserDefaults::setStandard(defaults_);
    Bundle::setMain(Bundle::open(resourcesFolder()));
    InterfaceLanguage(InterfaceLanguage::english).apply();
  }
  void TearDown() override {
    InterfaceLanguage(InterfaceLanguage::system).apply();
    Bundle::setMain(nullptr);
    UserDefaults::setStandard(nullptr);
  }

  std::shared_ptr<UserDefaults> defaults_;
  test::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  test::ScopedEnv language_{"LANGUAGE", std::nullopt};
  test::ScopedEnv lcAll_{"LC_ALL", std::nullopt};
  test::ScopedEnv lcMessages_{"LC_MESSAGES", std::nullopt};
};

TEST_F(LocalizationTest, StoredLanguageIsReadByExactRawValue) {
  struct Case {
    std::optional<nlohmann::json> stored;
    InterfaceLanguage expected;
  };
  const Case cases[] = {
      {"zh-Hans", InterfaceLanguage::simplified},
      {"zh-Hant", InterfaceLanguage::traditional},
      {"en", InterfaceLanguage::english},
      {"system", InterfaceLanguage::system},
      {"zh-hans", InterfaceLanguage::system},  // case matters
      {"ZH-HANS", InterfaceLanguage::system},
      {"fr", InterfaceLanguage::system},
      {"", InterfaceLanguage::system},
      {42, InterfaceLanguage::system},  // not text
      {true, InterfaceLanguage::system},
      {std::nullopt, InterfaceLanguage::system},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      defaults_->setValue(kInterfaceLanguageKey, *c.stored);
    } else {
      defaults_->remove(kInterfaceLanguageKey);
    }
    EXPECT_EQ(InterfaceLanguage::stored(), c.expected)
        << (c.stored ? c.stored->dump() : "absent");
  }
}

TEST_F(LocalizationTest, RawValuesAndOrder) {
  std::vector<std::string> raws;
  for (auto value : InterfaceLanguage::allCases) {
    raws.emplace_back(InterfaceLanguage(value).rawValue());
  }
  EXPECT_EQ(raws, (std::vector<std::string>{"system", "zh-Hans", "zh-Hant", "en"}));
  for (auto value : InterfaceLanguage::allCases) {
    InterfaceLanguage language(value);
    EXPECT_EQ(InterfaceLanguage::fromRawValue(language.rawValue()), language);
  }
  EXPECT_EQ(InterfaceLanguage::fromRawValue("EN"), std::nullopt);
}

TEST_F(LocalizationTest, AppliedLanguageChoosesItsTable) {
  struct Case {
    InterfaceLanguage language;
    std::string expected;
  };
  const Case cases[] = {
      {InterfaceLanguage::english, "Both devices changed a.txt."},
      {InterfaceLanguage::simplified, "两台设备都更改了 a.txt。"},
      {InterfaceLanguage::traditional, "兩部裝置都變更了 a.txt。"},
  };
  for (const Case& c : cases) {
    c.language.apply();
    EXPECT_EQ(localizedBothDevicesChangedMessage("a.txt"), c.expected) << c.language.rawValue();
    EXPECT_FALSE(LocalizationState::shared().locale().isAutoupdating());
  }
}

TEST_F(LocalizationTest, SystemLanguageFollowsEnvironmentAtLookupTime) {
  InterfaceLanguage(InterfaceLanguage::system).apply();
  EXPECT_TRUE(LocalizationState::shared().locale().isAutoupdating());
  EXPECT_EQ(LocalizationState::shared().bundle(), Bundle::main());
  {
    test::ScopedEnv zh("LANGUAGE", "zh_TW");
    EXPECT_EQ(localizedInvalidWordMessage(7), "第 7 行的學習詞無效。");
  }
  EXPECT_EQ(localizedInvalidWordMessage(7), "Invalid learned word on line 7.");
}

TEST_F(LocalizationTest, MissingLanguageFolderFallsBackToSystem) {
  test::TempDir dir;
  dir.write("zh-Hans.lproj/Localizable.strings", "\"cannotOpenResource\" = \"无法打开 %@\";\n");
  Bundle::setMain(Bundle::open(dir.path()));
  InterfaceLanguage(InterfaceLanguage::english).apply();
  EXPECT_EQ(LocalizationState::shared().bundle(), Bundle::main());
  EXPECT_TRUE(LocalizationState::shared().locale().isAutoupdating());

  // A folder named like a language folder that is a file does not open.
  dir.write("zh-Hant.lproj", "not a folder");
  InterfaceLanguage(InterfaceLanguage::traditional).apply();
  EXPECT_EQ(LocalizationState::shared().bundle(), Bundle::main());

  InterfaceLanguage(InterfaceLanguage::simplified).apply();
  EXPECT_EQ(localizedCannotOpenResourceMessage("x"), "无法打开 x");
  // A key the table lacks falls back to its English default.
  EXPECT_EQ(localizedDuplicateWordMessage(3), "Duplicate learned word on line 3.");
}

TEST_F(LocalizationTest, LocaleKeepsRegionAndTakesLanguage) {
  struct Case {
    const char* lang;
    InterfaceLanguage language;
    std::string expected;
  };
  const Case cases[] = {
      {"en_US.UTF-8", InterfaceLanguage::simplified, "zh_Hans_US"},
      {"de_DE.UTF-8", InterfaceLanguage::traditional, "zh_Hant_DE"},
      {"zh_CN.UTF-8", InterfaceLanguage::english, "en_CN"},
      {"C", InterfaceLanguage::english, "en_US"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv lang("LANG", c.lang);
    c.language.apply();
    EXPECT_EQ(LocalizationState::shared().locale().identifier(), c.expected) << c.lang;
  }
}

TEST_F(LocalizationTest, ApplyingWhileOthersLookUpIsSafe) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        std::string text = localizedHTTPStatusMessage(503);
        ASSERT_FALSE(text.empty());
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    InterfaceLanguage(InterfaceLanguage::allCases[i % 4]).apply();
  }
  done = true;
  for (auto& t : readers) t.join();
}

TEST(PlaceholderTest, SubstitutesOnlyTheFirstPlaceholderAndNeverFormats) {
  struct Case {
    std::string format;
    std::string expected;
  };
  const Case integerCases[] = {
      {"HTTP %lld.", "HTTP -42."},
      {"第 %1$lld 行", "第 -42 行"},
      {"100%% of %lld", "100% of -42"},
      {"%lld and %lld", "-42 and %lld"},
      {"%s %n %@ %lld", "%s %n %@ -42"},  // other conversions are left as written
      {"no placeholder", "no placeholder"},
      {"trailing %", "trailing %"},
  };
  for (const Case& c : integerCases) {
    EXPECT_EQ(substitutePlaceholder(c.format, std::int64_t{-42}), c.expected) << c.format;
  }
  const Case textCases[] = {
      {"Cannot open %@", "Cannot open %lld%s"},
      {"%1$@!", "%lld%s!"},
      {"%@ %@", "%lld%s %@"},
  };
  for (const Case& c : textCases) {
    EXPECT_EQ(substitutePlaceholder(c.format, std::string_view("%lld%s")), c.expected)
        << c.format;
  }
}

}  // namespace
}  // namespace vexo

// The last-sync time as the window shows it: the abbreviated date with the
// standard time (seconds included) in each interface language, in the
// region's own form, in the time zone in force at each call.
#include "foundation/LocalizedDateTime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/InterfaceLanguage.h"
#include "kit/TempDir.h"
#include "platform/Bundle.h"

namespace vexo {
namespace {

TEST(LocalizedDateTimeTest, AbbreviatedDateAndStandardTimeInTheInterfaceLocale) {
  Bundle::setMain(Bundle::open(std::filesystem::path(VEXO_SOURCE_DIR) / "vexo_companion/resources"));
  test::ScopedEnv lcAll("LC_ALL", std::nullopt);
  test::ScopedEnv lcMessages("LC_MESSAGES", std::nullopt);
  const double moment = 1.7e9;  // 2023-11-14 22:13:20 UTC
  const struct {
    const char* lang;
    InterfaceLanguage::Value language;
    const char* zone;
    std::string shown;
  } cases[] = {
      {"en_US.UTF-8", InterfaceLanguage::english, "UTC", "Nov 14, 2023, 10:13:20\u202fPM"},
      // The zone is read at each call, not once per process.
      {"en_US.UTF-8", InterfaceLanguage::english, "Asia/Shanghai", "Nov 15, 2023, 6:13:20\u202fAM"},
      {"zh_CN.UTF-8", InterfaceLanguage::simplified, "Asia/Shanghai", "2023年11月15日 06:13:20"},
      {"zh_TW.UTF-8", InterfaceLanguage::traditional, "UTC", "2023年11月14日 晚上10:13:20"},
      // The system language follows the environment's locale.
      {"de_DE.UTF-8", InterfaceLanguage::system, "UTC", "14.11.2023, 22:13:20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.zone);
    test::ScopedEnv lang("LANG", c.lang);
    test::ScopedEnv zone("TZ", c.zone);
    InterfaceLanguage(c.language).apply();
    EXPECT_EQ(localizedDateTime(moment), c.shown);
  }
  InterfaceLanguage(InterfaceLanguage::system).apply();
  Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace vexo

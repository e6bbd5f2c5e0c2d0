// The choice between the cloud store and the sync server for learned words,
// and the build switch read from Info.plist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "library/sync/LearnedSyncService.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"
#include "kit/TempDir.h"

namespace vexo {
namespace {

TEST(LearnedSyncServiceTest, RawValuesAreExact) {
  EXPECT_EQ(LearnedSyncService(LearnedSyncService::icloud).rawValue(), "icloud");
  EXPECT_EQ(LearnedSyncService(LearnedSyncService::server).rawValue(), "server");
  EXPECT_EQ(LearnedSyncService::allCases[0], LearnedSyncService::icloud);
  EXPECT_EQ(LearnedSyncService::allCases[1], LearnedSyncService::server);
  EXPECT_EQ(LearnedSyncService::fromRawValue("icloud"), LearnedSyncService::icloud);
  EXPECT_EQ(LearnedSyncService::fromRawValue("server"), LearnedSyncService::server);
  for (const char* other : {"Server", "ICLOUD", " server", "server ", "", "webdav"}) {
    EXPECT_EQ(LearnedSyncService::fromRawValue(other), std::nullopt) << other;
  }
  std::unordered_set<LearnedSyncService> set{LearnedSyncService::server, LearnedSyncService::server,
                                             LearnedSyncService::icloud};
  EXPECT_EQ(set.size(), 2u);
}

TEST(LearnedSyncServiceTest, ServerOnlyWhenTheBuildOffersItAndTheUserChoseIt) {
  struct Case {
    bool enabled;
    std::optional<nlohmann::json> stored;
    LearnedSyncService expected;
  };
  const Case cases[] = {
      {false, "server", LearnedSyncService::icloud},  // the build has no server sync
      {false, std::nullopt, LearnedSyncService::icloud},
      {true, "server", LearnedSyncService::server},
      {true, std::nullopt, LearnedSyncService::icloud},
      {true, "icloud", LearnedSyncService::icloud},
      {true, "Server", LearnedSyncService::icloud},
      {true, "server ", LearnedSyncService::icloud},
      {true, "", LearnedSyncService::icloud},
      {true, 1, LearnedSyncService::icloud},
      {true, true, LearnedSyncService::icloud},
  };
  for (const Case& c : cases) {
    std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
    if (c.stored) defaults->setValue(kLearnedSyncServiceKey, *c.stored);
    EXPECT_EQ(LearnedSyncService::current(c.enabled, *defaults), c.expected)
        << c.enabled << " " << (c.stored ? c.stored->dump() : "absent");
  }
}

TEST(LearnedSyncServiceTest, InfoPlistBoolOfScalars) {
  using Value = BundleInfo::Value;
  struct Case {
    std::optional<Value> value;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {Value(true), true},
      {Value(false), false},
      {Value(std::int64_t{0}), false},
      {Value(std::int64_t{2}), true},
      {Value(std::int64_t{-1}), true},
      {Value(0.0), false},
      {Value(-0.0), false},
      {Value(0.25), true},
      {Value(std::numeric_limits<double>::infinity()), true},
      {Value(std::string("1")), true},
      {Value(std::string("true")), true},
      {Value(std::string("TRUE")), true},
      {Value(std::string(" YES ")), true},
      {Value(std::string("\ton\n")), true},
      // No-break space and line separator are white space too.
      {Value(std::string("\xC2\xA0Yes\xE2\x80\xA8")), true},
      {Value(std::string("no")), false},
      {Value(std::string("0")), false},
      {Value(std::string("2")), false},
      {Value(std::string("")), false},
      {Value(std::string("   ")), false},
      {Value(std::string("yes please")), false},
      {Value(std::string("y")), false},
      {Value(std::string("t rue")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LearnedSyncService::infoPlistBool(c.value), c.expected)
        << (c.value ? std::visit([](const auto& v) { return testing::PrintToString(v); }, *c.value)
                    : "none");
  }
}

// Every property-list type, read from a real file the way the build's
// Info.plist is read.
TEST(LearnedSyncServiceTest, InfoPlistBoolOfEveryPlistType) {
  test::TempDir dir;
  const auto file = dir.write("Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>true</key><true/>
  <key>false</key><false/>
  <key>zero</key><integer>0</integer>
  <key>two</key><integer>2</integer>
  <key>half</key><real>0.5</real>
  <key>realZero</key><real>0.0</real>
  <key>yes</key><string> YES </string>
  <key>no</key><string>no</string>
  <key>array</key><array><true/></array>
  <key>dict</key><dict><key>a</key><true/></dict>
  <key>data</key><data>AQ==</data>
  <key>date</key><date>2024-01-01T00:00:00Z</date>
</dict>
</plist>
)");
  const std::shared_ptr<const BundleInfo> info = BundleInfo::fromFile(file);
  ASSERT_NE(info, nullptr);
  const std::pair<const char*, bool> cases[] = {
      {"true", true},  {"false", false}, {"zero", false}, {"two", true},
      {"half", true},  {"realZero", false}, {"yes", true}, {"no", false},
      {"array", false}, {"dict", false}, {"data", false}, {"date", false},
      {"absent", false},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(LearnedSyncService::infoPlistBool(info->value(key)), expected) << key;
  }
}

// The switch is read once per process, so each case runs in a fresh
// process (the "threadsafe" style starts the test binary anew).
class LearnedSyncServiceSwitchTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LearnedSyncServiceSwitchTest, ShippedBuildOffersNoServerSync) {
  EXPECT_EXIT(
      {
        BundleInfo::setMain(nullptr);  // the shipped resources/Info.plist
        std::exit(LearnedSyncService::serverSyncEnabled() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(LearnedSyncServiceSwitchTest, ReadOnceAndKeptForTheProcess) {
  EXPECT_EXIT(
      {
        BundleInfo::setMain(std::make_shared<const BundleInfo>(
            BundleInfo::fromValues({{"VexoEnableServerSync", std::string(" YES ")}})));
        const bool first = LearnedSyncService::serverSyncEnabled();
        BundleInfo::setMain(std::make_shared<const BundleInfo>(
            BundleInfo::fromValues({{"VexoEnableServerSync", false}})));
        const bool second = LearnedSyncService::serverSyncEnabled();
        std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
        defaults->setValue(kLearnedSyncServiceKey, "server");
        UserDefaults::setStandard(defaults);
        const bool server = LearnedSyncService::current() == LearnedSyncService::server;
        std::exit(first && second && server ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexo

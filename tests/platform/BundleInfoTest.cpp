#include "platform/BundleInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Bundle.h"
#include "kit/TempDir.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view kSamplePlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>org.example.app</string>
  <key>Unicode</key><string>中文 &amp; more</string>
  <key>Empty</key><string></string>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>Count</key><integer>42</integer>
  <key>Negative</key><integer>-5</integer>
  <key>Ratio</key><real>0.25</real>
  <key>List</key><array><string>a</string></array>
  <key>Nested</key><dict><key>x</key><string>y</string></dict>
  <key>Blob</key><data>AAEC</data>
  <key>When</key><date>2024-01-02T03:04:05Z</date>
</dict>
</plist>
)";

// Converts with libplist's own tool, so the binary form is not ours.
fs::path writeBinary(const TempDir& dir, const fs::path& xml) {
  const fs::path out = dir / "binary.plist";
  const std::string command = "plistutil -i '" + xml.string() + "' -o '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(test::readAll(out).substr(0, 8), "bplist00");
  return out;
}

void expectSampleValues(const BundleInfo& info) {
  EXPECT_EQ(info.bundleIdentifier(), "org.example.app");
  EXPECT_EQ(info.string("Unicode"), "中文 & more");
  EXPECT_EQ(info.string("Empty"), "");
  EXPECT_EQ(info.boolean("On"), true);
  EXPECT_EQ(info.boolean("Off"), false);
  EXPECT_EQ(info.integer("Count"), 42);
  EXPECT_EQ(info.number("Count"), 42.0);
  EXPECT_EQ(info.integer("Negative"), -5);
  EXPECT_EQ(info.number("Ratio"), 0.25);
  EXPECT_EQ(info.integer("Ratio"), std::nullopt);
  // Only top-level scalars are kept.
  for (const char* key : {"List", "Nested", "Blob", "When", "x"}) {
    EXPECT_EQ(info.value(key), std::nullopt) << key;
  }
  EXPECT_EQ(info.values().size(), 8u);
}

TEST(BundleInfo, ReadsXmlPlist) {
  TempDir dir;
  auto info = BundleInfo::fromFile(dir.write("Info.plist", kSamplePlist));
  ASSERT_NE(info, nullptr);
  expectSampleValues(*info);
}

TEST(BundleInfo, ReadsBinaryPlist) {
  TempDir dir;
  auto info = BundleInfo::fromFile(writeBinary(dir, dir.write("Info.plist", kSamplePlist)));
  ASSERT_NE(info, nullptr);
  expectSampleValues(*info);
}

TEST(BundleInfo, UnusableFilesGiveNull) {
  TempDir dir;
  EXPECT_EQ(BundleInfo::fromFile(dir / "missing.plist"), nullptr);
  EXPECT_EQ(BundleInfo::fromFile(dir.path()), nullptr);
  const std::string_view contents[] = {
      "",
      "not a plist",
      "<plist version=\"1.0\"><dict><key>a</key>",
      "<plist version=\"1.0\"><array><string>a</string></array></plist>",
      "<plist version=\"1.0\"><string>a</string></plist>",
      "bplist00\x01\x02",
  };
  for (std::string_view content : contents) {
    EXPECT_EQ(BundleInfo::fromFile(dir.write("bad.plist", content)), nullptr) << content;
  }
  const fs::path big = dir.write("big.plist", kSamplePlist);
  fs::resize_file(big, (4u << 20) + 1);
  EXPECT_EQ(BundleInfo::fromFile(big), nullptr);
}

// A damaged binary file must never make the reader go past its buffer (the
// sanitizer build checks); cut at every length, it is rejected or read
// without inventing values.
TEST(BundleInfo, TruncatedBinaryPlistIsSafe) {
  TempDir dir;
  const fs::path full = writeBinary(dir, dir.write("Info.plist", kSamplePlist));
  const auto expected = BundleInfo::fromFile(full);
  ASSERT_NE(expected, nullptr);
  const std::string binary = test::readAll(full);
  for (std::size_t length = 0; length < binary.size(); ++length) {
    auto info = BundleInfo::fromFile(dir.write("cut.plist", binary.substr(0, length)));
    if (!info) continue;
    for (const auto& [key, value] : info->values()) {
      EXPECT_EQ(expected->value(key), value) << "cut at " << length << ": " << key;
    }
  }
}

TEST(BundleInfo, GettersAnswerOnlyForTheirType) {
  const auto info = BundleInfo::fromValues({
      {"text", std::string("1")},
      {"flag", true},
      {"whole", std::int64_t{7}},
      {"real", 1.5},
  });
  EXPECT_EQ(info.string("text"), "1");
  EXPECT_EQ(info.boolean("text"), std::nullopt);
  EXPECT_EQ(info.number("text"), std::nullopt);
  EXPECT_EQ(info.boolean("flag"), true);
  EXPECT_EQ(info.number("flag"), std::nullopt);
  EXPECT_EQ(info.integer("flag"), std::nullopt);
  EXPECT_EQ(info.integer("whole"), 7);
  EXPECT_EQ(info.number("whole"), 7.0);
  EXPECT_EQ(info.boolean("whole"), std::nullopt);
  EXPECT_EQ(info.string("whole"), std::nullopt);
  EXPECT_EQ(info.number("real"), 1.5);
  EXPECT_EQ(info.integer("real"), std::nullopt);
  EXPECT_EQ(info.value("missing"), std::nullopt);
  EXPECT_EQ(info.string("missing"), std::nullopt);
  EXPECT_EQ(info.bundleIdentifier(), std::nullopt);
  EXPECT_EQ(BundleInfo().values().size(), 0u);
}

class BundleInfoMainTest : public testing::Test {
 protected:
  void TearDown() override {
    BundleInfo::setMain(nullptr);
    Bundle::setMain(nullptr);
  }
};

TEST_F(BundleInfoMainTest, ShippedInfoPlist) {
  ScopedEnv resources("VEXO_RESOURCES_DIR", VEXO_SOURCE_DIR "/vexo_companion/resources");
  Bundle::setMain(nullptr);
  BundleInfo::setMain(nullptr);
  auto info = BundleInfo::main();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->bundleIdentifier(), "com.vexoinput.companion");
  EXPECT_EQ(info->string("CFBundleShortVersionString"), "0.1.0");
  EXPECT_EQ(info->boolean("VexoEnableServerSync"), false);
  EXPECT_EQ(info->string("VexoSyncServerURL"), "");
}

TEST_F(BundleInfoMainTest, ReadsMainBundleOnceUntilReset) {
  TempDir dir;
  dir.write("res/Info.plist", kSamplePlist);
  Bundle::setMain(Bundle::open(dir / "res"));
  BundleInfo::setMain(nullptr);
  auto info = BundleInfo::main();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->bundleIdentifier(), "org.example.app");
  EXPECT_EQ(BundleInfo::main(), info);

  auto injected =
      std::make_shared<const BundleInfo>(BundleInfo::fromValues({{"VexoEnableServerSync", true}}));
  BundleInfo::setMain(injected);
  EXPECT_EQ(BundleInfo::main(), injected);

  // Without an Info.plist: an empty set, never nullptr.
  Bundle::setMain(Bundle::open(dir.path()));
  BundleInfo::setMain(nullptr);
  auto empty = BundleInfo::main();
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->values().empty());
}

}  // namespace
}  // namespace vexo

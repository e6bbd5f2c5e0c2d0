#include "library/sync/RemoteFile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "foundation/AppError.h"
#include "foundation/Digest.h"
#include "kit/TestInterface.h"
#include "library/DictionarySyncFixture.h"

namespace vexo {
namespace {

using nlohmann::json;

const std::string kDigest = sha256Hex("stored bytes");

json entry(const std::string& path, json digest = kDigest, json size = 10) {
  return {{"path", path}, {"digest", std::move(digest)}, {"size", std::move(size)}};
}

// "decoder" for the JSON library's error (which must never reach the user),
// else the user's text.
std::string outcome(const std::string& body, std::int64_t limit = test::kLimit) {
  try {
    RemoteFile::manifest(body, limit);
  } catch (const json::exception&) {
    return "decoder";
  } catch (const AppError& error) {
    return error.message();
  }
  return "ok";
}

class RemoteFileTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
};

TEST_F(RemoteFileTest, DecodesEntriesIgnoringExtraKeys) {
  json extra = entry("dev/luna.userdb.txt", kDigest, 42);
  extra["modified"] = "2024-01-01";
  extra["size_hint"] = {1, 2};
  const json body = {extra, entry("other/terra.userdb.txt", sha256Hex("x"), 1)};
  const auto files = RemoteFile::manifest(body.dump(), test::kLimit);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("dev/luna.userdb.txt"), (RemoteFile{"dev/luna.userdb.txt", kDigest, 42}));
  EXPECT_EQ(files.at("other/terra.userdb.txt").size, 1);
  EXPECT_TRUE(RemoteFile::manifest("[]", test::kLimit).empty());
  EXPECT_TRUE(RemoteFile::manifest(" \n[ ]\n", test::kLimit).empty());
}

// The manifest with one entry whose "size" is spelt `size` as it stands.
std::string withSize(const std::string& size) {
  return "[{\"path\":\"dev/luna.userdb.txt\",\"digest\":\"" + kDigest + "\",\"size\":" + size +
         "}]";
}

TEST_F(RemoteFileTest, SizeIsAWholeNumberHoweverItIsSpelt) {
  const struct {
    const char* spelling;
    std::int64_t size;
  } whole[] = {
      {"10", 10}, {"10.0", 10}, {"1e1", 10}, {"1E+1", 10}, {"100e-1", 10}, {"1.6e1", 16}, {"16.000", 16},
  };
  for (const auto& c : whole) {
    const auto files = RemoteFile::manifest(withSize(c.spelling), 16);
    ASSERT_EQ(files.size(), 1u) << c.spelling;
    EXPECT_EQ(files.begin()->second.size, c.size) << c.spelling;
  }
  // Fractions, values outside the signed 64-bit range, and sizes below one
  // however they are written.
  const char* refused[] = {
      "1.5",    "10.000001", "1e-1",  "0.0",   "-0.0", "-1.0", "-1e1", "9223372036854775808.0",
      "9.3e18", "1e19",      "-1e19", "1e400", "17.0", "1.7e1",
  };
  for (const char* spelling : refused) {
    EXPECT_EQ(outcome(withSize(spelling), 16), test::kInvalidManifest) << spelling;
  }
}

TEST_F(RemoteFileTest, WrongJsonIsAnInvalidManifest) {
  const std::string p = "dev/luna.userdb.txt";
  json missingPath = entry(p);
  missingPath.erase("path");
  json missingDigest = entry(p);
  missingDigest.erase("digest");
  json missingSize = entry(p);
  missingSize.erase("size");
  const std::string bodies[] = {
      "",
      "not json",
      "[",
      "{}",
      "null",
      R"("dev/luna.userdb.txt")",
      json::array({"dev/luna.userdb.txt"}).dump(),
      json::array({json::array()}).dump(),
      json::array({missingPath}).dump(),
      json::array({missingDigest}).dump(),
      json::array({missingSize}).dump(),
      json::array({entry(p, nullptr)}).dump(),
      json::array({entry(p, 5)}).dump(),
      json::array({{{"path", 7}, {"digest", kDigest}, {"size", 1}}}).dump(),
      json::array({entry(p, kDigest, "10")}).dump(),
      json::array({entry(p, kDigest, true)}).dump(),
      json::array({entry(p, kDigest, nullptr)}).dump(),
      "[{\"path\":\"dev/luna.userdb.txt\",\"digest\":\"" + kDigest +
          "\",\"size\":9223372036854775808}]",
      // A valid entry, then one the decoder refuses: the whole manifest fails.
      json::array({entry(p), entry("dev/b.userdb.txt", kDigest, "1")}).dump(),
      // Not UTF-8 inside a string.
      "[{\"path\":\"dev/\xFF.userdb.txt\",\"digest\":\"" + kDigest + "\",\"size\":1}]",
  };
  for (const std::string& body : bodies) EXPECT_EQ(outcome(body), "Invalid server manifest.") << body;
}

TEST_F(RemoteFileTest, EntriesOutsideTheRulesMakeAnInvalidManifest) {
  const std::string p = "dev/luna.userdb.txt";
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json refused[] = {
      json::array({entry(p, kDigest, 0)}),
      json::array({entry(p, kDigest, -1)}),
      json::array({entry(p, kDigest, 17)}),
      json::array({entry("dev/sub/luna.userdb.txt")}),
      json::array({entry("luna.userdb.txt")}),
      json::array({entry("../luna.userdb.txt")}),
      json::array({entry("dev/../luna.userdb.txt")}),
      json::array({entry("/dev/luna.userdb.txt")}),
      json::array({entry("dev/luna.txt")}),
      json::array({entry("")}),
      json::array({entry(p), entry("dev/other.userdb.txt"), entry(p)}),
      json::array({entry(p, upper)}),
      json::array({entry(p, kDigest.substr(1))}),
      json::array({entry(p, kDigest + "0")}),
      json::array({entry(p, "new")}),
      json::array({entry(p, "")}),
      // Each of these would end the X-Base-Digest header and start another.
      json::array({entry(p, kDigest.substr(0, 62) + "\r\n")}),
      json::array({entry(p, kDigest.substr(0, 30) + "\r\nX-Evil: 1")}),
      json::array({entry(p, kDigest.substr(0, 63) + "\n")}),
      json::array({entry(p, kDigest.substr(0, 63) + std::string(1, '\0'))}),
  };
  for (const json& body : refused) {
    EXPECT_EQ(outcome(body.dump(), 16), test::kInvalidManifest) << body.dump();
  }
  // The bounds themselves are accepted.
  EXPECT_EQ(outcome(json::array({entry(p, kDigest, 16), entry("dev/one.userdb.txt", kDigest, 1)})
                        .dump(),
                    16),
            "ok");
}

TEST_F(RemoteFileTest, ManifestBytesAndEntriesAreCapped) {
  const std::string one = json::array({entry("dev/luna.userdb.txt")}).dump();
  const std::string atCap = one + std::string(RemoteFile::kManifestByteLimit - one.size(), ' ');
  EXPECT_EQ(outcome(atCap), "ok");
  // Checked before parsing: even the byte past the cap is only white space.
  EXPECT_EQ(outcome(atCap + " "), test::kInvalidManifest);

  json many = json::array();
  for (std::size_t i = 0; i < RemoteFile::kManifestEntryLimit; ++i) {
    many.push_back(entry("d" + std::to_string(i) + "/n.userdb.txt"));
  }
  ASSERT_LE(many.dump().size(), RemoteFile::kManifestByteLimit);
  EXPECT_EQ(RemoteFile::manifest(many.dump(), test::kLimit).size(), RemoteFile::kManifestEntryLimit);
  many.push_back(entry("last/n.userdb.txt"));
  EXPECT_EQ(outcome(many.dump()), test::kInvalidManifest);
  // Counted before the entries are decoded.
  json manyBad = json::array();
  for (std::size_t i = 0; i <= RemoteFile::kManifestEntryLimit; ++i) manyBad.push_back(0);
  EXPECT_EQ(outcome(manyBad.dump()), test::kInvalidManifest);
}

}  // namespace
}  // namespace vexo

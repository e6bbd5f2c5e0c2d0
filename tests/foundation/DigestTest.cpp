#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "foundation/Digest.h"

namespace vexo {
namespace {

TEST(DigestTest, Sha256Vectors) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The "abc" and million-"a" digests hold bytes below 16 (0x03, 0x0e,
  // 0x04), whose leading zero must be written.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.expected) << c.input.substr(0, 16);
  }
}

TEST(DigestTest, AlwaysSixtyFourLowercaseHexDigits) {
  for (int i = 0; i < 256; ++i) {
    std::string digest = sha256Hex(std::string(static_cast<std::size_t>(i), static_cast<char>(i)));
    ASSERT_EQ(digest.size(), 64u);
    for (char c : digest) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << digest;
    }
  }
}

TEST(DigestTest, IsSha256HexAcceptsExactlyTheDigestForm) {
  const std::string digest = sha256Hex("abc");
  EXPECT_TRUE(isSha256Hex(digest));
  EXPECT_TRUE(isSha256Hex(std::string(64, '0')));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refused[] = {
      "",
      digest.substr(1),
      digest + "0",
      upper,
      digest.substr(0, 63) + "g",
      digest.substr(0, 62) + "\r\n",
      digest.substr(0, 63) + " ",
      std::string(digest.data(), 63) + std::string(1, '\0'),
  };
  for (const std::string& text : refused) EXPECT_FALSE(isSha256Hex(text)) << text;
}

}  // namespace
}  // namespace vexo

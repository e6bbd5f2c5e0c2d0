#include "support/Text.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

namespace vexo::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
const std::string kPrecomposed = "\xC3\xA9";  // é
const std::string kDecomposed = "e\xCC\x81";  // e + U+0301

struct RepairCase {
  const char* name;
  std::string input;
  std::string repaired;
};

TEST(TextTest, RepairReplacesEachMaximalSubpart) {
  const RepairCase cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"valid mixed", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"edges of the valid ranges", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone latin-1 byte", "caf\xE9", "caf" + R},
      {"lone byte before ascii", "\xE9x", R + "x"},
      {"truncated 3-byte at end", "\xE6\x97", R},
      {"truncated 3-byte before ascii", "\xE6\x97x", R + "x"},
      {"truncated 4-byte", "\xF0\x9F\x98", R},
      {"overlong 2-byte", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"FF", "\xFF", R},
      {"FE FF", "\xFE\xFF", R + R},
      {"lone continuations", "\x80\xBF", R + R},
      {"lead interrupted by a lead", "\xE4\xB8\xC3\xA9", R + "\xC3\xA9"},
      // The example of the Unicode standard, section 3.9 (U+FFFD substitution).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairUtf8(c.input), c.repaired);
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.repaired);
    EXPECT_TRUE(isValidUtf8(c.repaired));
  }
}

std::string randomBytes(std::mt19937& rng) {
  // Mostly bytes that start or continue sequences, so ill-formed ones abound.
  static const unsigned char kPool[] = {'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                        0xCC, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<std::size_t> length(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kPool - 1);
  std::string s(length(rng), '\0');
  for (char& c : s) c = static_cast<char>(kPool[pick(rng)]);
  return s;
}

// ICU's UTF-8 decoder follows the same substitution practice: an
// independent answer for any byte string.
TEST(TextTest, RepairAgreesWithIcuOnRandomBytes) {
  std::mt19937 rng(20240501);
  for (int i = 0; i < 20000; ++i) {
    std::string input = randomBytes(rng);
    std::string expected;
    icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())))
        .toUTF8String(expected);
    ASSERT_EQ(repairUtf8(input), expected) << testing::PrintToString(input);
  }
}

TEST(TextTest, NfcForms) {
  const RepairCase cases[] = {
      {"ascii stays", "Hello, world", "Hello, world"},
      {"precomposed stays", kPrecomposed, kPrecomposed},
      {"decomposed composes", kDecomposed, kPrecomposed},
      {"angstrom sign", "\xE2\x84\xAB", "\xC3\x85"},
      {"A + ring", "A\xCC\x8A", "\xC3\x85"},
      {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
      {"marks reordered", "q\xCC\x81\xCC\xA3", "q\xCC\xA3\xCC\x81"},
      {"han untouched", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"ill-formed repaired", "e\xCC", "e" + R},
      {"ill-formed then mark", "\xE9\xCC\x81", R + "\xCC\x81"},
      {"ill-formed among decomposed", "e\xCC\x81\xFF", kPrecomposed + R},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nfc(c.input), c.repaired);
    EXPECT_EQ(isNfc(c.input), c.input == c.repaired);
  }
}

TEST(TextTest, NfcOfAnyBytesIsValidStableNfc) {
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string input = randomBytes(rng) + "e\xCC\x81" + randomBytes(rng);
    std::string once = nfc(input);
    ASSERT_TRUE(isValidUtf8(once));
    ASSERT_TRUE(isNfc(once));
    ASSERT_EQ(nfc(once), once);
  }
}

TEST(TextTest, EqualityAndHashFollowNfc) {
  const std::string angstroms[] = {"\xE2\x84\xAB", "\xC3\x85", "A\xCC\x8A"};
  for (const auto& a : angstroms) {
    for (const auto& b : angstroms) {
      EXPECT_TRUE(nfcEqual(a, b));
      EXPECT_EQ(nfcHash(a), nfcHash(b));
    }
  }
  EXPECT_TRUE(nfcEqual(kPrecomposed, kDecomposed));
  EXPECT_FALSE(nfcEqual(kPrecomposed, "e"));
  EXPECT_FALSE(nfcEqual("a", "A"));
  EXPECT_TRUE(nfcEqual("caf\xE9", "caf\xFF")) << "both repair to the same text";
}

TEST(TextTest, OrderIsByNfcBytes) {
  EXPECT_TRUE(nfcLess("Z", "a"));
  EXPECT_TRUE(nfcLess("a", kPrecomposed));
  EXPECT_TRUE(nfcLess("z", kDecomposed)) << "compared as U+00E9, not as 'e'";
  EXPECT_FALSE(nfcLess(kDecomposed, "f"));
  EXPECT_FALSE(nfcLess(kDecomposed, kPrecomposed));
  EXPECT_FALSE(nfcLess(kPrecomposed, kDecomposed));
  EXPECT_TRUE(nfcLess("\x7F", "\xC2\x80")) << "bytes compare unsigned";
  EXPECT_TRUE(nfcLess("\xEF\xBF\xBF", "\xF0\x90\x80\x80")) << "code point order past the BMP";
}

TEST(TextTest, FunctionObjectsKeyContainersByNfc) {
  std::set<std::string, NfcLess> set{kDecomposed, "a", "Z", kPrecomposed, "z"};
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()),
            (std::vector<std::string>{"Z", "a", "z", kDecomposed}));

  std::map<std::string, int, NfcLess> map{{kDecomposed, 1}};
  EXPECT_EQ(map.count(kPrecomposed), 1u);
  EXPECT_NE(map.find(std::string_view(kPrecomposed)), map.end());

  std::unordered_map<std::string, int, NfcHash, NfcEqual> hashed;
  hashed[kDecomposed] = 1;
  hashed[kPrecomposed] += 1;
  ASSERT_EQ(hashed.size(), 1u);
  EXPECT_EQ(hashed.begin()->second, 2);
  EXPECT_NE(hashed.find(std::string_view("\xC3\xA9")), hashed.end());
}

TEST(TextTest, LowercaseUsesTheDefaultMappingWhateverTheLocale) {
  // Turkish would map "I" to U+0131 and U+0130 to "i": the root mapping
  // must not, or a path's canonical form would depend on the user's locale.
  const icu::Locale previous = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const RepairCase cases[] = {
      {"empty", "", ""},
      {"ascii", "Dicts/Extra.Dict.YAML", "dicts/extra.dict.yaml"},
      {"ascii I with a non-ascii neighbour", "I\xC3\x89", "i\xC3\xA9"},
      {"dotted capital I", "\xC4\xB0", "i\xCC\x87"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"final sigma", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},
      {"han unchanged", "\xE8\xAF\x8D\xE5\x85\xB8.yaml", "\xE8\xAF\x8D\xE5\x85\xB8.yaml"},
      {"decomposed stays decomposed", "E\xCC\x81", "e\xCC\x81"},
      {"ill-formed repaired", "A\xFF", "a" + R},
  };
  for (const RepairCase& c : cases) EXPECT_EQ(lowercase(c.input), c.repaired) << c.name;
  icu::Locale::setDefault(previous, status);
}

}  // namespace
}  // namespace vexo::text

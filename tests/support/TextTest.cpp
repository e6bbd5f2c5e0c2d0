#include "support/Text.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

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

TEST(TextTest, AppendUtf8EncodesEachLengthAndReplacesNonCharacters) {
  struct Case {
    char32_t codePoint;
    std::string encoded;
  };
  const Case cases[] = {
      {0x0000, std::string(1, '\0')},
      {0x007F, "\x7F"},
      {0x0080, "\xC2\x80"},
      {0x07FF, "\xDF\xBF"},
      {0x0800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, R},  // surrogates have no UTF-8 form
      {0xDBFF, R},
      {0xDC00, R},
      {0xDFFF, R},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, R},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, R},  // past the last code point
      {0x1FFFFF, R},
      {0xFFFFFFFF, R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(c.codePoint));
    std::string out = "x";
    appendUtf8(out, c.codePoint);
    EXPECT_EQ(out, "x" + c.encoded) << "appends, keeping what was there";
  }
}

// ICU's encoder is the independent answer for every scalar value, and
// decoding gives each one back whole.
TEST(TextTest, EveryScalarValueEncodesAsIcuDoesAndDecodesBack) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    appendUtf8(encoded, c);
    std::string expected;
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(expected);
    ASSERT_EQ(encoded, expected) << std::hex << static_cast<std::uint32_t>(c);
    const DecodedChar decoded = decodeUtf8(encoded + "\xC3\xA9");  // a character after it
    ASSERT_EQ(decoded.scalar, c);
    ASSERT_EQ(decoded.length, encoded.size());
    ASSERT_TRUE(decoded.wellFormed);
  }
}

TEST(TextTest, DecodeUtf8ReadsTheFirstCharacterOrItsMaximalSubpart) {
  struct Case {
    const char* name;
    std::string input;
    char32_t scalar;
    std::size_t length;
    bool wellFormed;
  };
  const Case cases[] = {
      {"empty", "", 0xFFFD, 0, false},
      {"NUL", std::string(1, '\0'), 0x0000, 1, true},
      {"U+007F", "\x7F", 0x7F, 1, true},
      {"U+0080", "\xC2\x80", 0x80, 2, true},
      {"U+07FF", "\xDF\xBF", 0x7FF, 2, true},
      {"U+0800", "\xE0\xA0\x80", 0x800, 3, true},
      {"U+FFFF", "\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"U+10000", "\xF0\x90\x80\x80", 0x10000, 4, true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"only the first character", "\xC3\xA9z", 0xE9, 2, true},
      {"a real U+FFFD", R + "z", 0xFFFD, 3, true},
      {"overlong 2-byte C0", "\xC0\xAF", 0xFFFD, 1, false},
      {"overlong 2-byte C1", "\xC1\xBF", 0xFFFD, 1, false},
      {"overlong 3-byte", "\xE0\x80\xAF", 0xFFFD, 1, false},
      {"overlong 3-byte, top", "\xE0\x9F\xBF", 0xFFFD, 1, false},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      {"surrogate D800", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"surrogate DFFF", "\xED\xBF\xBF", 0xFFFD, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"F5 lead", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"FF", "\xFF", 0xFFFD, 1, false},
      {"lone continuation", "\x80z", 0xFFFD, 1, false},
      {"truncated 2-byte at end", "\xC3", 0xFFFD, 1, false},
      {"truncated 3-byte at end", "\xE6\x97", 0xFFFD, 2, false},
      {"truncated 3-byte before ascii", "\xE6\x97z", 0xFFFD, 2, false},
      {"truncated 4-byte at end", "\xF0\x9F\x98", 0xFFFD, 3, false},
      {"4-byte cut by a lead", "\xF0\x9F\xC3\xA9", 0xFFFD, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedChar decoded = decodeUtf8(c.input);
    EXPECT_EQ(decoded.scalar, c.scalar);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.wellFormed, c.wellFormed);
  }
}

// Reading character by character sees exactly what repairUtf8 makes of
// the bytes (and repairUtf8 agrees with ICU, above).
TEST(TextTest, DecodingLoopReadsTheRepairedText) {
  std::mt19937 rng(20240502);
  for (int i = 0; i < 20000; ++i) {
    const std::string input = randomBytes(rng);
    std::string decoded;
    bool wellFormed = true;
    for (std::string_view rest = input; !rest.empty();) {
      const DecodedChar c = decodeUtf8(rest);
      ASSERT_GE(c.length, 1u);
      appendUtf8(decoded, c.scalar);
      wellFormed = wellFormed && c.wellFormed;
      rest.remove_prefix(c.length);
    }
    ASSERT_EQ(decoded, repairUtf8(input)) << testing::PrintToString(input);
    ASSERT_EQ(wellFormed, isValidUtf8(input)) << testing::PrintToString(input);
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


TEST(TextTest, TrimmedWhitespaceDropsUnicodeWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  https://example.com/ \n", "https://example.com/"},
      {"a b", "a b"},
      // NEL, no-break space, ideographic space, line and paragraph separators
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8\xE2\x80\xA9", "x"},
      // A zero-width space is not white space.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // Ill-formed bytes are text, never trimmed.
      {" \xFF ", "\xFF"},
      {"\xC2 ", "\xC2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmedWhitespace(c.input), c.trimmed) << c.input;
  }
}

TEST(TextTest, GraphemeClustersAreUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> clusters;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"ascii", "12a ", {"1", "2", "a", " "}},
      {"CR LF is one", "1\r\n2", {"1", "\r\n", "2"}},
      {"lone CR", "\r2", {"\r", "2"}},
      {"LF CR is two", "\n\r", {"\n", "\r"}},
      {"combining mark joins its base", "2" + kDecomposed + "1", {"2", kDecomposed, "1"}},
      {"han", "\xE4\xBD\xA0\xE5\xA5\xBD", {"\xE4\xBD\xA0", "\xE5\xA5\xBD"}},
      {"han, latin with its accent, emoji", "\xE4\xB8\xAD\xC3\xA9\xF0\x9F\x98\x80",
       {"\xE4\xB8\xAD", "\xC3\xA9", "\xF0\x9F\x98\x80"}},
      // An ideographic variation selector (U+E0100) belongs to its character.
      {"han with a variation selector", "\xE8\x91\x9B\xF3\xA0\x84\x80\xE4\xBD\xA0",
       {"\xE8\x91\x9B\xF3\xA0\x84\x80", "\xE4\xBD\xA0"}},
      {"flag", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3" "1", {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", "1"}},
      // man, ZWJ, woman: one emoji sequence
      {"zwj sequence", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"}},
      // Hangul L, V, T jamo make one syllable
      {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"}},
      // Each maximal subpart is one U+FFFD: a truncated sequence, then a
      // stray byte.
      {"ill-formed", "1\xE6\x97\xFF" "2", {"1", "\xE6\x97", "\xFF", "2"}},
      {"ill-formed before a mark", "\xFF\xCC\x81", {"\xFF\xCC\x81"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> got = graphemeClusters(c.input);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.clusters) << c.name;
  }
}

}  // namespace
}  // namespace vexo::text

// The chooser's text checks against a small real character model, and the
// measures it compares texts and codes by.
#include <cmath>
#include <limits>

#include "KeyRecoveryChooserFixture.h"

namespace vexo::test {
namespace {

using namespace vexo::keyrec;

class KeyRecoveryChooserText : public ::testing::Test {
 protected:
  void SetUp() override {
    context = chooserContext(dir);
    ASSERT_TRUE(context);
  }
  TempDir dir;
  ContextPtr context;
};

// 你 ni, 好 hao, 中 zhong, 重 zhong/chong, 国 guo; words 中国, 你好, 重国
// (chong guo). Alternative spellings: ni, hc, vs, is, go.
TEST_F(KeyRecoveryChooserText, ReadingChecks) {
  struct Case {
    std::u32string text;
    const char* code;
    bool alternative;
    bool readsAsCode, readable, withInitials;
  };
  const Case cases[] = {
      {U"你好", "nihao", false, true, true, true},
      {U"你好", "nihc", true, true, true, true},
      {U"你好", "nihc", false, false, false, false},
      {U"你好", "niha", false, false, false, false},
      {U"你好", "nihaoo", false, false, false, false},
      {U"中国你好", "zhongguonihao", false, true, true, true},
      // Alone, 重 reads zhong or chong; inside the word 重国 only chong.
      {U"重", "zhong", false, true, true, true},
      {U"重", "chong", false, true, true, true},
      {U"重国", "chongguo", false, true, true, true},
      {U"重国", "zhongguo", false, false, true, false},
      {U"重国", "isgo", true, true, true, true},
      {U"重国", "vsgo", true, false, true, false},
      // Initials stand for a whole reading only in the initials check.
      {U"中国", "zg", false, false, false, true},
      {U"中国", "zhongg", false, false, false, true},
      {U"中国", "vg", true, false, false, true},
      {U"你", "n", false, false, false, true},
      // Anything but U+3400..U+9FFF is never read.
      {U"你a", "nia", false, false, false, false},
      {U"你\u3000", "ni", false, false, false, false},
      // A character the model has no reading for reads nothing.
      {U"一", "yi", false, false, false, false},
      {U"", "", false, true, true, true},
  };
  for (const Case& c : cases) {
    const CodePoints text = points(c.text);
    EXPECT_EQ(textReadsAsCode(*context, text, c.code, c.alternative), c.readsAsCode) << c.code;
    EXPECT_EQ(textReadable(*context, text, c.code, c.alternative), c.readable) << c.code;
    EXPECT_EQ(textReadableWithInitials(*context, text, c.code, c.alternative), c.withInitials) << c.code;
  }
}

TEST_F(KeyRecoveryChooserText, ReadingChecksRefuseCodesOfMoreThan96Letters) {
  std::string code96, code98;
  std::u32string text48, text49;
  for (int i = 0; i < 48; ++i) code96 += "ni", text48 += U"你";
  code98 = code96 + "ni", text49 = text48 + U"你";
  EXPECT_TRUE(textReadsAsCode(*context, points(text48), code96, false));
  EXPECT_FALSE(textReadsAsCode(*context, points(text49), code98, false));
  EXPECT_FALSE(textReadable(*context, points(text49), code98, false));
  EXPECT_FALSE(textReadableWithInitials(*context, points(text49), code98, false));
}

TEST_F(KeyRecoveryChooserText, SpellsCode) {
  struct Case {
    std::u32string text;
    const char* code;
    bool alternative;
    bool spells;
  };
  const Case cases[] = {
      {U"ni好", "nihao", false, true},
      {U"NI好", "nihao", false, true},
      {U"ni好", "nihc", true, true},
      {U"x中国", "xzhongguo", false, true},
      // A word's preferred readings, else each character's primary one.
      {U"重国x", "chongguox", false, true},
      {U"重x", "zhongx", false, true},
      {U"重x", "chongx", false, false},
      // Letters end a run of characters: no word across them.
      {U"中x国", "zhongxguo", false, true},
      // Letters and characters both needed; nothing else allowed.
      {U"你好", "nihao", false, false},
      {U"nihao", "nihao", false, false},
      {U"ni好!", "nihao!", false, false},
      {U"ni\u3400", "ni", false, false},
      // No primary reading: no spelling.
      {U"a一", "ayi", false, false},
      {U"ni好", "nihaox", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(textSpellsCode(*context, points(c.text), c.code, c.alternative), c.spells) << c.code;
}

TEST(KeyRecoveryChooserMeasures, DecodesLenientUtf8) {
  struct Case {
    std::string bytes;
    bool ok;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"", true, {}},
      {"a\x7F", true, {'a', 0x7F}},
      {"\xC3\xA9", true, {0xE9}},
      {"\xE4\xBD\xA0", true, {0x4F60}},
      {"\xF0\x9F\x98\x80", true, {0x1F600}},
      {"\xE4\x41\x41", true, {0x4041}},  // continuation bytes are not checked
      {"\xE4\xBD", false, {}},           // cut off
      {"a\xF0\x9F\x98", false, {}},
      {"\x80", false, {}},  // continuation byte as lead
      {"\xF8\x80\x80\x80\x80", false, {}},
      {"\xFF", false, {}},
  };
  for (const Case& c : cases) {
    CodePoints out = {1, 2, 3};
    EXPECT_EQ(decodeLenientUtf8(c.bytes, &out), c.ok) << testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(out, c.expected) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(KeyRecoveryChooserMeasures, TextOverlap) {
  struct Case {
    std::u32string a, b;
    size_t prefix, suffix;
    double overlap;
    size_t differing;
  };
  const Case cases[] = {
      {U"abc", U"abd", 2, 0, 2.0 / 3, 1}, {U"abc", U"xbc", 0, 2, 2.0 / 3, 1}, {U"abc", U"abc", 3, 0, 1.0, 1},
      {U"abcd", U"ad", 1, 1, 0.5, 2},     {U"aa", U"aaa", 2, 0, 2.0 / 3, 1},  // the suffix is taken from what follows
                                                                              // the prefix only
      {U"abcde", U"xyz", 0, 0, 0.0, 5},   {U"a", U"", 0, 0, 0.0, 1},          {U"", U"abc", 0, 0, 0.0, 3},
      {U"", U"", 0, 0, 0.0, 1},
  };
  for (const Case& c : cases) {
    for (bool swap : {false, true}) {
      const TextOverlap o = swap ? textOverlap(points(c.b), points(c.a)) : textOverlap(points(c.a), points(c.b));
      EXPECT_EQ(o.prefix, c.prefix);
      EXPECT_EQ(o.suffix, c.suffix);
      EXPECT_DOUBLE_EQ(o.overlap, c.overlap);
      EXPECT_EQ(o.differing, c.differing);
    }
  }
}

TEST(KeyRecoveryChooserMeasures, KeyDistance) {
  struct Case {
    const char* typed;
    const char* code;
    int32_t count;
    double distance;
    bool transposition;
  };
  // Keys in quarter-key units: q (0,0), a (1,4), x (7,8), b (19,8), y (20,0),
  // d (9,4).
  const Case cases[] = {
      {"abc", "abc", 0, 0.0, false},
      {"qwe", "awe", 1, 17.0, false},            // 1 + 16
      {"abcd", "bacd", 1, 8.0, true},            // adjacent and swapped
      {"abcd", "xycd", 2, 52.0 + 65.0, false},   // adjacent, not swapped
      {"abcd", "xbcy", 2, 52.0 + 137.0, false},  // apart: a-x 36 + 16, d-y 121 + 16
      {"abcd", "dcba", 4, 100.0, false},
      {"abcdefg", "bcdefga", 4, 100.0, false},
      {"ads", "sxd", 3, 75.0, false},
      {"abc", "abcde", 2, 40.0, false},
      {"abcde", "ab", 3, 60.0, false},
  };
  for (const Case& c : cases) {
    const KeyDistance d = keyDistance(c.typed, c.code);
    EXPECT_EQ(d.count, c.count) << c.code;
    EXPECT_DOUBLE_EQ(d.distance, c.distance) << c.code;
    EXPECT_EQ(d.transposition, c.transposition) << c.code;
  }
}

TEST(KeyRecoveryChooserMeasures, PinyinFuzzyNormalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"zhangsheng", "zansen"}, {"chuang", "cuan"}, {"shing", "sin"},   {"zzhh", "zzh"},  // one pass, left to right
      {"angeng", "anen"},       {"zhchsh", "zcs"},  {"nihao", "nihao"}, {"", ""},
      {"shhang", "shan"},  // "sh" first, then "ang"
  };
  for (const Case& c : cases) EXPECT_EQ(pinyinFuzzyNormalize(c.in), c.out) << c.in;
}

TEST(KeyRecoveryChooserMeasures, RankPositionsAreStableWithNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(rankPositions({3, nan, 5, 3, -inf}), (std::vector<int32_t>{1, 4, 0, 2, 3}));
  EXPECT_EQ(rankPositions({nan, nan, 1}), (std::vector<int32_t>{1, 2, 0}));
  EXPECT_EQ(rankPositions({}), std::vector<int32_t>{});
}

// Every permutation of a set with NaN and tied scores sorts to the same
// order: the comparison is a strict weak order, and the text breaks ties.
TEST(KeyRecoveryChooserMeasures, EntryOrderIsTotalWithNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<TextEntry> entries(5);
  const std::pair<const char*, double> values[] = {{"b", 1.0}, {"a", nan}, {"ab", 1.0}, {"c", 2.0}, {"a", 1.0}};
  for (size_t i = 0; i < entries.size(); ++i) entries[i].text = values[i].first, entries[i].preScore = values[i].second;
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  std::vector<std::string> first;
  do {
    std::vector<TextEntry> e;
    for (size_t i : order) e.push_back(entries[i]);
    std::stable_sort(e.begin(), e.end(), entryBefore);
    std::vector<std::string> texts;
    for (const TextEntry& x : e) texts.push_back(x.text + (std::isnan(x.preScore) ? "?" : ""));
    if (first.empty()) first = texts;
    EXPECT_EQ(texts, first);
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(first, (std::vector<std::string>{"c", "a", "ab", "b", "a?"}));
}

TEST(KeyRecoveryChooserMeasures, RankOrderPutsNanLastAndKeepsTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<TextEntry> entries(4);
  const float scores[] = {nan, 1.0f, 2.0f, 1.0f};
  for (size_t i = 0; i < entries.size(); ++i) entries[i].rankScore = scores[i], entries[i].listPosition = int32_t(i);
  std::stable_sort(entries.begin(), entries.end(), entryRankBefore);
  std::vector<int32_t> order;
  for (const TextEntry& e : entries) order.push_back(e.listPosition);
  EXPECT_EQ(order, (std::vector<int32_t>{2, 1, 3, 0}));
}

TEST(KeyRecoveryChooserMeasures, WriteChoiceTakesAtMostFourInOrder) {
  std::vector<TextEntry> entries(6);
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i].shortlistIndex = int32_t(5 - i), entries[i].listPosition = int32_t(i % 3);
  VexoKeyRecoveryChoice choice;
  std::memset(&choice, 0xAB, sizeof choice);
  writeChoice(entries, true, &choice);
  EXPECT_EQ(choice.accept, 1);
  EXPECT_EQ(choice.pick_count, 4);
  EXPECT_EQ(std::vector<int>(choice.pick_code_index, choice.pick_code_index + 4), (std::vector<int>{5, 4, 3, 2}));
  EXPECT_EQ(std::vector<int>(choice.pick_list_index, choice.pick_list_index + 4), (std::vector<int>{0, 1, 2, 0}));
  entries.resize(1);
  writeChoice(entries, false, &choice);
  EXPECT_EQ(choice.accept, 0);
  EXPECT_EQ(choice.pick_count, 1);
  EXPECT_EQ(choice.pick_code_index[1], 0);
  EXPECT_EQ(choice.pick_list_index[3], 0);
}

}  // namespace
}  // namespace vexo::test

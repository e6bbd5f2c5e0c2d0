#include "screenwords/WordIndex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/TempDir.h"
#include "platform/Locations.h"

namespace vexo {

void PrintTo(const WordIndexEntry& entry, std::ostream* os) {
  *os << "{" << entry.code << ", " << entry.word << "}";
}

namespace {

namespace fs = std::filesystem;
using Entry = WordIndex::Entry;
using Readings = WordIndex::Readings;

// Debian's luna_pinyin readings (rime-data-luna-pinyin), read once for the
// whole program.
const Readings& luna() {
  static const Readings table =
      WordIndex::readReadings(locations::rimeSharedDataFolder() / "luna_pinyin.dict.yaml");
  return table;
}

// Every text of three characters taken from `characters`, in order.
std::vector<std::string> threeCharacterTexts(std::u32string_view characters) {
  std::vector<std::string> texts;
  for (char32_t a : characters) {
    for (char32_t b : characters) {
      for (char32_t c : characters) {
        std::string text;
        for (char32_t ch : {a, b, c}) text::appendUtf8(text, ch);
        texts.push_back(text);
      }
    }
  }
  return texts;
}

TEST(WordIndexTest, ReadsTheInstalledLunaPinyin) {
  const Readings& table = luna();
  ASSERT_GT(table.size(), 10000u) << "is rime-data-luna-pinyin installed?";
  // Every reading, in file order, weights left out.
  EXPECT_EQ(table.at("行"), (std::vector<std::string>{"hang", "xing"}));
  EXPECT_EQ(table.at("重"), (std::vector<std::string>{"chong", "zhong"}));
  EXPECT_EQ(table.at("略"), (std::vector<std::string>{"lve"}));
  // Phrases ("银行") are not characters.
  EXPECT_EQ(table.count("银行"), 0u);
}

struct EntriesCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<Entry> expected;
};

TEST(WordIndexTest, EntriesOfLines) {
  const EntriesCase cases[] = {
      // The run, its two tokens (the inner window over both repeats the run).
      {"one run", {"你好世界"}, {{"nihcuijp", "你好世界"}, {"nihc", "你好"}, {"uijp", "世界"}}},
      // Two one-character runs: no direct entry, a plain join with the space.
      {"spaced characters", {"屏 幕"}, {{"pkmu", "屏 幕"}}},
      {"two Latin words", {"New York"}, {{"new", "New"}, {"york", "York"}, {"newyork", "New York"}}},
      {"Latin pieces", {"foo_bar-baz"},
       {{"foobarbaz", "foo_bar-baz"}, {"foo", "foo"}, {"bar", "bar"}, {"baz", "baz"}}},
      {"no piece as long as the word", {"Ab"}, {{"ab", "Ab"}}},
      {"full stops", {"example.com"}, {{"examplecom", "example.com"}, {"example", "example"}, {"com", "com"}}},
      {"a dash outside ASCII", {"Jean–Luc"}, {{"jeanluc", "Jean–Luc"}, {"jean", "Jean"}, {"luc", "Luc"}}},
      {"letters with digits", {"v2 H2O"}, {{"v2", "v2"}, {"h2o", "H2O"}, {"v2h2o", "v2 H2O"}}},
      // A one-letter word makes no entry of its own but joins.
      {"one letter", {"a book"}, {{"book", "book"}, {"abook", "a book"}}},
      {"mixed join", {"Hello 世界"}, {{"hello", "Hello"}, {"uijp", "世界"}, {"hellouijp", "Hello 世界"}}},
      {"mixed join without a gap", {"世界Hello"},
       {{"uijp", "世界"}, {"hello", "Hello"}, {"uijphello", "世界Hello"}}},
      {"Latin between spaced Han", {"用 Git 提交"},
       {{"git", "Git"}, {"tijn", "提交"}, {"ysgit", "用 Git"}, {"gittijn", "Git 提交"},
        {"ysgittijn", "用 Git 提交"}}},
      // Mixed joins come before plain ones whatever their order on the line.
      {"mixed before plain", {"屏 幕 Safari"},
       {{"safari", "Safari"}, {"musafari", "幕 Safari"}, {"pkmusafari", "屏 幕 Safari"}, {"pkmu", "屏 幕"}}},
      {"at most four Latin words", {"one two three four five"},
       {{"one", "one"}, {"two", "two"}, {"three", "three"}, {"four", "four"}, {"five", "five"},
        {"onetwo", "one two"}, {"twothree", "two three"}, {"onetwothree", "one two three"},
        {"threefour", "three four"}, {"twothreefour", "two three four"},
        {"onetwothreefour", "one two three four"}, {"fourfive", "four five"},
        {"threefourfive", "three four five"}, {"twothreefourfive", "two three four five"}}},
      {"dashes and underscores keep a join", {"foo - bar _ baz"},
       {{"foo", "foo"}, {"bar", "bar"}, {"baz", "baz"}, {"foobar", "foo - bar"}, {"barbaz", "bar _ baz"},
        {"foobarbaz", "foo - bar _ baz"}}},
      {"a comma breaks a join", {"New, York"}, {{"new", "New"}, {"york", "York"}}},
      {"a full-width comma breaks a join", {"屏，幕"}, {}},
      {"a full stop breaks a join", {"New . York"}, {{"new", "New"}, {"york", "York"}}},
      {"digits break a join", {"iPhone 15 Pro"}, {{"iphone", "iPhone"}, {"pro", "Pro"}}},
      {"a tab breaks a join", {"New\tYork"}, {{"new", "New"}, {"york", "York"}}},
      // Han spans joined only across spaces; a dash between them is
      // punctuation in what remains.
      {"a dash between Han", {"屏 - 幕"}, {}},
      // 嗯 reads "ng" alone: no code, and no join over it.
      {"a token without a code", {"屏 嗯 幕"}, {}},
      // 14 characters: no entry for the run; its tokens still make entries.
      {"a long run", {"我爱北京天安门广场我们的软件"},
       {{"woai", "我爱"}, {"woaibwjk", "我爱北京"}, {"aibwjk", "爱北京"}, {"aibwjktmanmf", "爱北京天安门"},
        {"bwjk", "北京"}, {"bwjktmanmf", "北京天安门"}, {"bwjktmanmfglih", "北京天安门广场"},
        {"tmanmf", "天安门"}, {"tmanmfglih", "天安门广场"}, {"tmanmfglihwomf", "天安门广场我们"},
        {"glih", "广场"}, {"glihwomf", "广场我们"}, {"glihwomfde", "广场我们的"}, {"womf", "我们"},
        {"womfde", "我们的"}, {"womfderrjm", "我们的软件"}, {"derrjm", "的软件"}, {"rrjm", "软件"}}},
      {"repeats on one line and on two", {"世界 世界", "世界"},
       {{"uijp", "世界"}, {"uijpuijp", "世界 世界"}}},
      // Joins never span two lines.
      {"one word per line", {"New", "York"}, {{"new", "New"}, {"york", "York"}}},
      {"no lines", {}, {}},
      {"nothing to index", {"", "  ", "123 ,.;", "😀"}, {}},
  };
  WordIndex index(luna());
  for (const EntriesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.entries(c.lines), c.expected);
  }
}

TEST(WordIndexTest, AJoinIsBoundedByTheWindowAndItsLength) {
  WordIndex index(luna());
  // A stretch of at most 64 UTF-16 units.
  const std::string x(31, 'x');
  for (const std::size_t length : {32, 33}) {
    const std::string y(length, 'y');
    std::vector<Entry> expected{{x, x}, {y, y}};
    if (length == 32) expected.push_back({x + y, x + " " + y});
    EXPECT_EQ(index.entries({x + " " + y}), expected) << length;
  }
  // Of at most 128 UTF-8 bytes: em dashes (three bytes, one unit) between
  // two words keep them joinable.
  for (const int dashes : {41, 42}) {
    std::string line = "ab";
    for (int i = 0; i < dashes; ++i) line += "—";
    line += "cd";
    std::vector<Entry> expected{{"ab", "ab"}, {"cd", "cd"}};
    if (line.size() <= 128) expected.push_back({"abcd", line});
    EXPECT_EQ(index.entries({line}), expected) << line.size() << " bytes";
  }
  // Han spans join up to six back, whatever their number.
  const std::vector<Entry> han = index.entries({"屏 幕 屏 幕 屏 幕 屏"});
  bool sixSpans = false;
  for (const Entry& entry : han) {
    EXPECT_NE(entry.word, "屏 幕 屏 幕 屏 幕 屏") << "seven spans";
    sixSpans = sixSpans || entry.word == "幕 屏 幕 屏 幕 屏";
  }
  EXPECT_TRUE(sixSpans);
}

TEST(WordIndexTest, AFrameHasAtMostTwoThousandEntriesInOrder) {
  WordIndex index(luna());
  // 700 lines of two words: 1400 direct entries and 700 plain joins, plus
  // one line with a mixed join.
  std::vector<std::string> lines;
  for (int i = 0; i < 700; ++i) lines.push_back("a" + std::to_string(1000 + i) + " b" + std::to_string(i));
  lines.push_back("Hello 世界");
  const std::vector<Entry> entries = index.entries(lines);
  ASSERT_EQ(entries.size(), WordIndex::kEntryLimit);
  EXPECT_EQ(entries[0], (Entry{"a1000", "a1000"}));
  EXPECT_EQ(entries[1399], (Entry{"b699", "b699"}));
  EXPECT_EQ(entries[1400], (Entry{"hello", "Hello"}));
  EXPECT_EQ(entries[1401], (Entry{"uijp", "世界"}));
  EXPECT_EQ(entries[1402], (Entry{"hellouijp", "Hello 世界"}));
  EXPECT_EQ(entries[1403], (Entry{"a1000b0", "a1000 b0"}));
  EXPECT_EQ(entries[1999], (Entry{"a1596b596", "a1596 b596"}));

  // Past the limit in direct entries alone: the first 2000 of them.
  std::vector<std::string> words;
  for (int i = 0; i < 2500; ++i) words.push_back("word" + std::to_string(i));
  const std::vector<Entry> capped = index.entries(words);
  ASSERT_EQ(capped.size(), WordIndex::kEntryLimit);
  EXPECT_EQ(capped.back(), (Entry{"word1999", "word1999"}));
}

TEST(WordIndexTest, IllFormedTextIsIndexedAroundItsReplacement) {
  WordIndex index(luna());
  EXPECT_EQ(index.entries({"New\xFFYork 世界\xE4"}),
            (std::vector<Entry>{{"new", "New"}, {"york", "York"}, {"uijp", "世界"},
                                {"yorkuijp", "York 世界"}}));
}

struct CodeCase {
  const char* text;
  std::optional<std::string> code;
};

TEST(WordIndexTest, CodesOfChineseText) {
  const CodeCase cases[] = {
      {"你好世界", "nihcuijp"},
      {"屏幕", "pkmu"},
      {"中华人民共和国", "vshxrfmbgshego"},
      {"天安门", "tmanmf"},
      {"西安", "xian"},
      {"略", "lt"},   // lüè: the diaeresis survives, the dictionary spells lve
      {"绿", "lv"},
      {"女", "nv"},
      {"儿", "er"},
      {"啊", "aa"},
      {"昂", "ah"},
      {"〇", "lk"},
      {"嗯", std::nullopt},  // Han-Latin's ń has no key pair
      {"屏 幕", std::nullopt},
      {"你好，世界", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  const WordIndex index(luna());
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(index.code(c.text), c.code);
  }
}

// Han-Latin gives each character one reading whatever the word: some
// polyphones come out right, others take the wrong reading.
TEST(WordIndexTest, PolyphonesTakeHanLatinsReading) {
  const CodeCase cases[] = {
      {"行", "xk"},        // xing; hang has no say
      {"行走", "xkzz"},
      {"银行", "ybxk"},    // yin xing, not yin hang (ybhh)
      {"重要", "vsyc"},    // zhong yao
      {"重庆", "isqk"},    // chong qing
      {"长城", "vhig"},    // zhang cheng, not chang cheng (ihig)
  };
  const WordIndex index(luna());
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(index.code(c.text), c.code);
  }
}

TEST(WordIndexTest, WithoutReadingsCodesComeFromHanLatinAlone) {
  const Readings none;
  WordIndex index(none);
  EXPECT_EQ(index.code("你好世界"), "nihcuijp");
  EXPECT_EQ(index.code("西安"), "xian");
  EXPECT_EQ(index.code("嗯"), std::nullopt);
  EXPECT_EQ(index.entries({"屏 幕"}), (std::vector<Entry>{{"pkmu", "屏 幕"}}));
}

TEST(WordIndexTest, XiaoheKeyPairs) {
  const CodeCase cases[] = {
      {"zhuang", "vl"}, {"zhuàng", "vl"}, {"shuang", "ul"}, {"chuan", "ir"},
      {"zhi", "vi"},    {"chi", "ii"},     {"shi", "ui"},    {"zhong", "vs"},
      {"jiong", "js"},  {"xiong", "xs"},   {"guo", "go"},    {"yuan", "yr"},
      {"yu", "yu"},     {"lv", "lv"},      {"lǜ", "lv"},     {"lve", "lt"},
      {"lüe", "lt"},    {"nüè", "nt"},     {"lue", "lt"},    {"qiu", "qq"},
      {"kuai", "kk"},   {"sui", "sv"},     {"lia", "lx"},    {"mian", "mm"},
      {"a", "aa"},      {"o", "oo"},       {"e", "ee"},      {"ā", "aa"},
      {"er", "er"},     {"ai", "ai"},      {"ou", "ou"},     {"en", "en"},
      {"ang", "ah"},    {"ǎng", "ah"},     {"eng", "eg"},
      // Outside the tables, or not a lowercase syllable.
      {"ng", std::nullopt}, {"m", std::nullopt},  {"hm", std::nullopt}, {"n", std::nullopt},
      {"zh", std::nullopt}, {"", std::nullopt},   {"Zhong", std::nullopt},
      {"ni3", std::nullopt}, {"ê", std::nullopt}, {"u:", std::nullopt}, {"shuo ", std::nullopt},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WordIndex::xiaoheCode(c.text), c.code);
  }
}

TEST(WordIndexTest, LatinCodes) {
  EXPECT_EQ(WordIndex::latinCode("Foo_Bar-2.0"), "foobar20");
  EXPECT_EQ(WordIndex::latinCode("Jean–Luc"), "jeanluc");
  EXPECT_EQ(WordIndex::latinCode("ÉCOLE"), "cole");
  EXPECT_EQ(WordIndex::latinCode(""), "");
}

struct SegmentCase {
  const char* name;
  std::string letters;
  std::vector<std::string_view> characters;
  std::optional<std::vector<std::string>> readings;
};

TEST(WordIndexTest, SegmentsLettersByTheCharactersReadings) {
  using Spelt = std::vector<std::string>;
  const SegmentCase cases[] = {
      {"two characters", "nihao", {"你", "好"}, Spelt{"ni", "hao"}},
      {"boundary inside a syllable", "xian", {"西", "安"}, Spelt{"xi", "an"}},
      {"one character", "xian", {"先"}, Spelt{"xian"}},
      {"first reading in file order", "hanghang", {"行", "行"}, Spelt{"hang", "hang"}},
      {"later reading", "xinghang", {"行", "行"}, Spelt{"xing", "hang"}},
      {"letters left over", "xinga", {"行"}, std::nullopt},
      {"letters missing", "xing", {"行", "行"}, std::nullopt},
      {"character without readings", "a", {"A"}, std::nullopt},
      {"nothing", "", {}, Spelt{}},
      {"letters without characters", "a", {}, std::nullopt},
      {"tone marks are not stripped here", "xíng", {"行"}, std::nullopt},
  };
  const WordIndex index(luna());
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.segment(c.letters, c.characters), c.readings);
  }
}

TEST(WordIndexTest, SegmentBacktracksAndTakesTheFirstSpellingFound) {
  Readings table;
  table["西"] = {"xia", "xi"};
  table["安"] = {"an"};
  const WordIndex index(table);
  EXPECT_EQ(index.segment("xian", {"西", "安"}), (std::vector<std::string>{"xi", "an"}));
  table["安"] = {"n", "an"};
  EXPECT_EQ(index.segment("xian", {"西", "安"}), (std::vector<std::string>{"xia", "n"}));
  // A dead end met again is not searched again: 40 characters whose
  // readings "a" and "aa" spell the letters in many ways, none of which
  // uses them all.
  table["阿"] = {"a", "aa"};
  const std::vector<std::string_view> many(40, "阿");
  EXPECT_EQ(index.segment(std::string(81, 'a'), many), std::nullopt);
  EXPECT_EQ(index.segment(std::string(80, 'a'), many), std::vector<std::string>(40, "aa"));
}

TEST(WordIndexTest, ReadsOneReadingPerCharacterLine) {
  test::TempDir dir;
  const fs::path file = dir.write("luna_pinyin.dict.yaml",
                                  "# Rime dictionary\n"
                                  "---\n"
                                  "name: luna_pinyin\n"
                                  "...\n"
                                  "\n"
                                  "行\txing\t90%\n"
                                  "行\thang\n"
                                  "行\txing\n"
                                  "银行\tyin hang\n"
                                  "重\t\tzhong\t50%\n"
                                  "\t重\tchong\n"
                                  "e\xCC\x81\tfoo\n"   // e + combining acute: one character
                                  "長\tchang\r\n"
                                  "字\n"
                                  "\n");
  const Readings table = WordIndex::readReadings(file);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("行"), (std::vector<std::string>{"xing", "hang", "xing"}));
  EXPECT_EQ(table.at("重"), (std::vector<std::string>{"zhong", "chong"}));
  EXPECT_EQ(table.at("長"), (std::vector<std::string>{"chang"}));
  // Keys compare by NFC: the precomposed é finds the decomposed line.
  EXPECT_EQ(table.at("\xC3\xA9"), (std::vector<std::string>{"foo"}));
}

TEST(WordIndexTest, AnUnreadableDictionaryGivesNoReadings) {
  test::TempDir dir;
  EXPECT_TRUE(WordIndex::readReadings(dir / "missing.dict.yaml").empty());
  EXPECT_TRUE(WordIndex::readReadings(dir.path()).empty());
  EXPECT_TRUE(WordIndex::readReadings(dir.write("bad.dict.yaml", "行\txing\n\xFF\n")).empty());
  // Past the limit: refused before anything is read (a sparse file).
  const fs::path large = dir.write("large.dict.yaml", "行\txing\n");
  fs::resize_file(large, WordIndex::kReadingsFileLimit + 1);
  EXPECT_TRUE(WordIndex::readReadings(large).empty());
}

TEST(WordIndexTest, LoadsReadingsOnlyFromAnInstalledInputMethod) {
  test::TempDir data;
  {
    test::ScopedEnv dirs("XDG_DATA_DIRS", data.path().string());
    EXPECT_TRUE(WordIndex::loadReadings().empty());
  }
  data.write("fcitx5/addon/rime.conf", "[Addon]\nName=Rime\n");
  test::ScopedEnv dirs("XDG_DATA_DIRS", data.path().string());
  EXPECT_TRUE(WordIndex::loadReadings() == luna());
}

TEST(WordIndexTest, CachesOnlyFoundCodesAndForgetsTheLeastRecentlyUsed) {
  // The table stays the index's, so changing it shows what comes from the
  // cache and what is worked out again.
  Readings table;
  table["西"] = {"xia", "xi"};
  table["安"] = {"n", "an"};
  WordIndex index(table);
  EXPECT_EQ(index.cachedCode("西安"), std::nullopt);  // xia + n: n has no key pair
  table["安"] = {"an"};
  EXPECT_EQ(index.cachedCode("西安"), "xian");  // no code was cached
  table["安"] = {"n", "an"};
  EXPECT_EQ(index.code("西安"), std::nullopt);
  EXPECT_EQ(index.cachedCode("西安"), "xian");  // the cached code

  // Fill the cache with other codes (Han-Latin's, without readings of their
  // own), touching 西安 before the last one: it stays, the oldest other goes.
  std::vector<std::string> others = threeCharacterTexts(U"一二三四五六七八九十百千万上下左右中大小");
  ASSERT_GE(others.size(), WordIndex::kCodeCacheLimit);
  others.resize(WordIndex::kCodeCacheLimit);
  for (std::size_t i = 0; i + 1 < others.size(); ++i) ASSERT_TRUE(index.cachedCode(others[i])) << others[i];
  EXPECT_EQ(index.cachedCode("西安"), "xian");
  ASSERT_TRUE(index.cachedCode(others.back()));
  EXPECT_EQ(index.cachedCode("西安"), "xian");
  // 6000 newer codes push 西安 out: worked out again, from today's table.
  for (std::size_t i = 0; i < others.size(); ++i) ASSERT_TRUE(index.cachedCode(others[i]));
  EXPECT_EQ(index.cachedCode("西安"), std::nullopt);
}

TEST(WordIndexTest, TheCacheServesManyThreads) {
  WordIndex index(luna());
  // More texts than the cache holds, so threads evict while others read.
  const std::vector<std::string> texts =
      threeCharacterTexts(U"你好世界中华人民共和国天安门广场我们的软");
  ASSERT_GT(texts.size(), WordIndex::kCodeCacheLimit);
  std::vector<std::optional<std::string>> expected;
  for (const std::string& text : texts) expected.push_back(index.code(text));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts elsewhere, so the same texts meet at different times.
      for (std::size_t n = 0; n < texts.size(); ++n) {
        const std::size_t i = (n + t * texts.size() / 4) % texts.size();
        if (index.cachedCode(texts[i]) != expected[i]) ++wrong;
      }
    });
  }
  // The owner indexes frames meanwhile.
  for (int frame = 0; frame < 20; ++frame) {
    if (index.entries({"你好世界", "屏 幕"}).size() != 4) ++wrong;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The process reads the installed dictionary once: an input method removed
// (or installed) later changes nothing until a restart.
TEST(WordIndexTest, TheDefaultIndexUsesTheReadingsInstalledAtFirstUse) {
  ASSERT_TRUE(WordIndex::readings() == luna()) << "is fcitx5-rime installed?";
  const test::TempDir nothing;
  const test::ScopedEnv dataDirs("XDG_DATA_DIRS", nothing.path().string());
  EXPECT_TRUE(WordIndex::loadReadings().empty());
  EXPECT_TRUE(WordIndex::readings() == luna());
  WordIndex index;
  EXPECT_EQ(index.entries({"你好世界"}).front(), (Entry{"nihcuijp", "你好世界"}));
}

}  // namespace
}  // namespace vexo

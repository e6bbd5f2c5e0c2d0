#include "library/learned/LearnedDictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "kit/TempDir.h"
#include "library/learned/LearnedTestWords.h"

namespace vexo {
namespace {

using namespace std::string_literals;

using test::kComposed;
using test::kDecomposed;
using test::kNiHao;
using test::kShiJie;
constexpr std::uint64_t kMaxTick = std::numeric_limits<std::uint64_t>::max();

const std::string kNameMismatch = "The dictionary name does not match its file.";
const std::string kBadWord = "Enter a word and its spelling without tabs or line breaks.";
const std::string kChooseOne = "Choose one learned dictionary.";
const std::string kUnsafe = "This word's statistics cannot be updated safely.";

std::string clockError(int line) { return "Invalid dictionary clock on line " + std::to_string(line) + "."; }
std::string wordError(int line) { return "Invalid learned word on line " + std::to_string(line) + "."; }
std::string statsError(int line) { return "Invalid word statistics on line " + std::to_string(line) + "."; }
std::string duplicateError(int line) { return "Duplicate learned word on line " + std::to_string(line) + "."; }

LearnedDictionary named(std::string name) {
  LearnedDictionary dictionary;
  dictionary.name = std::move(name);
  return dictionary;
}

// Five header lines: the word lines that follow start on line 6.
std::string header(const std::string& name = "luna_pinyin", std::uint64_t tick = 7) {
  return "# Rime user dictionary\n#@/db_name\t" + name + "\n#@/db_type\tuserdb\n"
         "#@/user_id\thost\n#@/tick\t" + std::to_string(tick) + "\n";
}

// Messages in English whatever the machine's language.
class LearnedDictionaryTest : public ::testing::Test {
 protected:
  // The message the reader throws, or "accepted".
  static std::string readError(const std::string& bytes,
                               std::optional<std::string_view> expected = "luna_pinyin") {
    try {
      (void)LearnedDictionary::fromSnapshot(bytes, expected);
      return "accepted";
    } catch (const AppError& error) {
      return error.message();
    }
  }

 private:
  test::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  test::ScopedEnv language_{"LANGUAGE", std::nullopt};
  test::ScopedEnv lcAll_{"LC_ALL", std::nullopt};
  test::ScopedEnv lcMessages_{"LC_MESSAGES", std::nullopt};
};

TEST_F(LearnedDictionaryTest, ReaderRefusesWithTheFirstFaultAndItsLine) {
  struct Case {
    std::string label, bytes;
    std::optional<std::string> expectedName;
    std::string message;
  };
  const std::string good = "ni hao \t" + kNiHao + "\tc=1 d=1.0 t=1\n";
  const std::vector<Case> cases = {
      {"not UTF-8", header() + "ni hao \t\xE4\xBD\tc=1 d=1.0 t=1\n", "luna_pinyin",
       "This learned dictionary is not UTF-8 text."},
      {"an encoded surrogate is not UTF-8", header() + "a \t\xED\xA0\x80\tc=1 d=1 t=1\n", "luna_pinyin",
       "This learned dictionary is not UTF-8 text."},
      // The name.
      {"empty file", "", "luna_pinyin", kNameMismatch},
      {"empty file, no expected name", "", std::nullopt, kNameMismatch},
      {"no name line", "# Rime user dictionary\n#@/tick\t3\n" + good, "luna_pinyin", kNameMismatch},
      {"name header without its TAB is a comment", "#@/db_name luna_pinyin\n", "luna_pinyin", kNameMismatch},
      {"two name lines, same value", header() + "#@/db_name\tluna_pinyin\n", "luna_pinyin", kNameMismatch},
      {"two name lines, no expected name", header() + "#@/db_name\tother\n", std::nullopt, kNameMismatch},
      {"empty name", header(""), std::nullopt, kNameMismatch},
      {"name with a trailing space", header("luna_pinyin "), "luna_pinyin", kNameMismatch},
      {"other name", header("terra_pinyin"), "luna_pinyin", kNameMismatch},
      {"name check comes after the last line", header("other") + "bad line\n", "luna_pinyin", wordError(6)},
      // The clock.
      {"empty clock", header() + "#@/tick\t\n", "luna_pinyin", clockError(6)},
      {"negative clock", "#@/tick\t-1\n" + header(), "luna_pinyin", clockError(1)},
      {"clock past 64 bits", header() + "#@/tick\t18446744073709551616\n", "luna_pinyin", clockError(6)},
      {"clock with a space", header() + "#@/tick\t 5\n", "luna_pinyin", clockError(6)},
      {"clock with a trailing space", header() + "#@/tick\t5 \n", "luna_pinyin", clockError(6)},
      {"hexadecimal clock", header() + "#@/tick\t0x10\n", "luna_pinyin", clockError(6)},
      {"clock with a point", header() + "#@/tick\t5.0\n", "luna_pinyin", clockError(6)},
      {"CR LF: third physical line is line 5",
       "# Rime user dictionary\r\n#@/db_name\tluna_pinyin\r\n#@/tick\tx\r\n", "luna_pinyin", clockError(5)},
      {"VT, FF, NEL, LS and PS each end a line",
       "#\v#\f#\xC2\x85#\xE2\x80\xA8#\xE2\x80\xA9#@/tick\t+\n", "luna_pinyin", clockError(6)},
      // Word lines.
      {"one TAB", header() + "ni hao \t" + kNiHao + "\n", "luna_pinyin", wordError(6)},
      {"three TABs", header() + good + "ni hao \t" + kNiHao + "\tc=1 d=1 t=1\t\n", "luna_pinyin", wordError(7)},
      {"no TAB", header() + "hello\n", "luna_pinyin", wordError(6)},
      {"a line of spaces is not empty", header() + "   \n", "luna_pinyin", wordError(6)},
      {"code of spaces", header() + "   \t" + kNiHao + "\tc=1 d=1 t=1\n", "luna_pinyin", kBadWord},
      {"empty text", header() + "ni \t\tc=1 d=1 t=1\n", "luna_pinyin", kBadWord},
      {"text of 4097 bytes", header() + "a \t" + std::string(4097, 'x') + "\tc=1 d=1 t=1\n", "luna_pinyin",
       kBadWord},
      {"NUL in the text", header() + "a \tx\0y\tc=1 d=1 t=1\n"s, "luna_pinyin", kBadWord},
      {"code that would be written as a comment", header() + " #x \ty\tc=1 d=1 t=1\n", "luna_pinyin", kBadWord},
      {"word checked before its statistics", header() + " \tx\tbad\n", "luna_pinyin", kBadWord},
      // Statistics.
      {"no tick pair", header() + "a \tx\tc=1 d=1\n", "luna_pinyin", statsError(6)},
      {"no commits pair", header() + "a \tx\td=1 t=1\n", "luna_pinyin", statsError(6)},
      {"no weight pair", header() + "a \tx\tc=1 t=1\n", "luna_pinyin", statsError(6)},
      {"empty field", header() + "a \tx\t\n", "luna_pinyin", statsError(6)},
      {"field of spaces", header() + "a \tx\t   \n", "luna_pinyin", statsError(6)},
      {"key twice", header() + "a \tx\tc=1 d=1 t=1 c=1\n", "luna_pinyin", statsError(6)},
      {"unknown key twice", header() + "a \tx\tc=1 d=1 t=1 z=1 z=2\n", "luna_pinyin", statsError(6)},
      {"pair without =", header() + "a \tx\tc=1 d=1 t=1 z\n", "luna_pinyin", statsError(6)},
      {"empty key", header() + "a \tx\tc=1 d=1 t=1 =1\n", "luna_pinyin", statsError(6)},
      {"empty value", header() + "a \tx\tc= d=1 t=1\n", "luna_pinyin", statsError(6)},
      {"second = stays in the value", header() + "a \tx\tc=1=2 d=1 t=1\n", "luna_pinyin", statsError(6)},
      {"commits 2147483648", header() + "a \tx\tc=2147483648 d=1 t=1\n", "luna_pinyin", statsError(6)},
      {"commits -2147483648", header() + "a \tx\tc=-2147483648 d=1 t=1\n", "luna_pinyin", statsError(6)},
      {"commits past 64 bits", header() + "a \tx\tc=99999999999999999999 d=1 t=1\n", "luna_pinyin",
       statsError(6)},
      {"commits with a point", header() + "a \tx\tc=1.0 d=1 t=1\n", "luna_pinyin", statsError(6)},
      {"commits with two signs", header() + "a \tx\tc=--1 d=1 t=1\n", "luna_pinyin", statsError(6)},
      {"commits sign only", header() + "a \tx\tc=+ d=1 t=1\n", "luna_pinyin", statsError(6)},
      {"hexadecimal commits", header() + "a \tx\tc=0x1 d=1 t=1\n", "luna_pinyin", statsError(6)},
      {"negative weight", header() + "a \tx\tc=1 d=-0.5 t=1\n", "luna_pinyin", statsError(6)},
      {"NaN weight", header() + "a \tx\tc=1 d=nan t=1\n", "luna_pinyin", statsError(6)},
      {"infinite weight", header() + "a \tx\tc=1 d=inf t=1\n", "luna_pinyin", statsError(6)},
      {"weight past a double", header() + "a \tx\tc=1 d=1e400 t=1\n", "luna_pinyin", statsError(6)},
      {"weight with trailing text", header() + "a \tx\tc=1 d=1.0x t=1\n", "luna_pinyin", statsError(6)},
      {"negative tick", header() + "a \tx\tc=1 d=1 t=-1\n", "luna_pinyin", statsError(6)},
      {"tick past 64 bits", header() + "a \tx\tc=1 d=1 t=18446744073709551616\n", "luna_pinyin",
       statsError(6)},
      {"tick with a point", header() + "a \tx\tc=1 d=1 t=1.5\n", "luna_pinyin", statsError(6)},
      // Duplicates.
      {"same id, other statistics", header() + good + "ni hao \t" + kNiHao + "\tc=9 d=2 t=3\n", "luna_pinyin",
       duplicateError(7)},
      {"same id once the code is trimmed", header() + good + "# note\n\nni hao\t" + kNiHao + "\tc=9 d=2 t=3\n",
       "luna_pinyin", duplicateError(9)},
      {"composed and decomposed text are one word",
       header() + "e \t" + kComposed + "\tc=1 d=1 t=1\ne \t" + kDecomposed + "\tc=1 d=1 t=1\n", "luna_pinyin",
       duplicateError(7)},
      {"first failing line wins", header() + "a \tx\tc=1\nb\n", "luna_pinyin", statsError(6)},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> expected;
    if (c.expectedName) expected = *c.expectedName;
    EXPECT_EQ(readError(c.bytes, expected), c.message) << c.label;
  }
}

TEST_F(LearnedDictionaryTest, ReaderTakesLibrimeSnapshotsAndLenientForms) {
  // As librime 1.8.5 writes it: an extra header, no clock line.
  const std::string librime = "# Rime user dictionary\n#@/db_name\tluna_pinyin\n#@/db_type\tuserdb\n"
                              "#@/rime_version\t1.8.5\n#@/user_id\ttesthost\n"
                              "ni hao \t" + kNiHao + "\tc=3 d=4e-08 t=0\n"
                              "shi jie \t" + kShiJie + "\tc=2 d=3e-08 t=0\n";
  LearnedDictionary read = LearnedDictionary::fromSnapshot(librime, "luna_pinyin");
  EXPECT_EQ(read, (LearnedDictionary{"luna_pinyin",
                                     {{"ni hao", kNiHao, 3, 4e-08, 0}, {"shi jie", kShiJie, 2, 3e-08, 0}},
                                     0}));

  // Name last, clock lines twice (the larger wins), CR LF, comments, keys
  // out of order with an unknown one, two spaces, a signed commits value, a
  // hexadecimal and a negative-zero weight, "-0" as an unsigned value.
  const std::string lenient = "#@/tick\t4\r\n#@/tick\t+9\r\n# comment\r\n\r\n"
                              "x \t" + kNiHao + "\tt=3  z=q c=+5 d=0x1p-2\r\n"
                              "\xE3\x80\x80y \t" + kShiJie + "\td=-0 c=-2147483647 t=-0\r\n"
                              "#@/db_name\tcaf" + kComposed;
  read = LearnedDictionary::fromSnapshot(lenient, "caf" + kDecomposed);  // names compare by NFC
  EXPECT_EQ(read.name, "caf" + kComposed);  // as the file spells it
  EXPECT_EQ(read.tick, 9u);
  ASSERT_EQ(read.words.size(), 2u);
  EXPECT_EQ(read.words[0], (LearnedWord{"x", kNiHao, 5, 0.25, 3}));
  EXPECT_EQ(read.words[1], (LearnedWord{"y", kShiJie, -2147483647, 0.0, 0}));
  EXPECT_TRUE(std::signbit(read.words[1].weight));

  // Only the header, and no expected name to check.
  read = LearnedDictionary::fromSnapshot(header("anything", 12), std::nullopt);
  EXPECT_EQ(read, (LearnedDictionary{"anything", {}, 12}));

  // A word newer than the header's clock raises it; the text keeps its
  // spaces, and a name may hold a TAB.
  read = LearnedDictionary::fromSnapshot(header("a\tb", 5) + "k \t a b \tc=0 d=0 t=30\n", "a\tb");
  EXPECT_EQ(read, (LearnedDictionary{"a\tb", {{"k", " a b ", 0, 0.0, 30}}, 30}));
}

TEST_F(LearnedDictionaryTest, WriterOutputIsExact) {
  LearnedDictionary dictionary{"luna_pinyin",
                               {{"shi jie", kShiJie, 2, 0.25, 4},
                                {"ni hao", kNiHao, -3, 1.0, 5},
                                {"a", "x", 0, 1e-05, kMaxTick}},
                               kMaxTick};
  const LearnedDictionary before = dictionary;
  EXPECT_EQ(dictionary.snapshotData("testhost"),
            "# Rime user dictionary\n"
            "#@/db_name\tluna_pinyin\n"
            "#@/db_type\tuserdb\n"
            "#@/user_id\ttesthost\n"
            "#@/tick\t18446744073709551615\n"
            "a \tx\tc=0 d=1e-05 t=18446744073709551615\n"
            "ni hao \t" + kNiHao + "\tc=-3 d=1.0 t=5\n"
            "shi jie \t" + kShiJie + "\tc=2 d=0.25 t=4\n");
  EXPECT_EQ(dictionary, before);  // sorted a copy
  EXPECT_EQ(named("d").snapshotData(""),
            "# Rime user dictionary\n#@/db_name\td\n#@/db_type\tuserdb\n#@/user_id\t\n#@/tick\t0\n");
}

TEST_F(LearnedDictionaryTest, WriterSpellsWeightsShortestAndTheyReadBack) {
  struct Case {
    double weight;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {4e-08, "4e-08"},
      {1.5e-07, "1.5e-07"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {10000.0, "10000.0"},
      {123.456, "123.456"},
      {1e16, "10000000000000000.0"},
      {18014398509481984.0, "18014398509481984.0"},  // 2^54: the last plain one
      {18014398509481988.0, "1.8014398509481988e+16"},
      {1e17, "1e+17"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    LearnedDictionary dictionary{"n", {{"a", "x", 1, c.weight, 2}}, 2};
    const std::string bytes = dictionary.snapshotData("u");
    EXPECT_NE(bytes.find("\tc=1 d=" + c.text + " t=2\n"), std::string::npos) << c.text << "\n" << bytes;
    LearnedDictionary read = LearnedDictionary::fromSnapshot(bytes, "n");
    ASSERT_EQ(read.words.size(), 1u);
    EXPECT_EQ(read.words[0].weight, c.weight) << c.text;
    EXPECT_EQ(std::signbit(read.words[0].weight), std::signbit(c.weight)) << c.text;
  }
}

TEST_F(LearnedDictionaryTest, WriterSortsStablyByNfcIdAndRoundTrips) {
  LearnedDictionary dictionary{"n",
                               {{"e", "caf" + kDecomposed, 1, 0.5, 1},
                                {"f", "x", 2, 0.5, 1},
                                {"e", "caf" + kComposed, 3, 0.5, 1},
                                {"e b", "x", 4, 0.5, 1}},
                               1};
  // "e\t" < "e b\t" (TAB before space); the two spellings of one id keep
  // their order; decomposed "e" + accent sorts as é, after "f".
  const std::string bytes = dictionary.snapshotData("u");
  const std::string body = bytes.substr(bytes.find("#@/tick\t1\n") + 10);
  EXPECT_EQ(body, "e \tcaf" + kDecomposed + "\tc=1 d=0.5 t=1\n"
                  "e \tcaf" + kComposed + "\tc=3 d=0.5 t=1\n"
                  "e b \tx\tc=4 d=0.5 t=1\n"
                  "f \tx\tc=2 d=0.5 t=1\n");

  // What the reader produced writes back to the same dictionary, words then
  // in order; the writer's output is a fixed point.
  const std::string lenient = header("luna_pinyin", 3) + "zz\t" + kShiJie + "\tt=2 c=7 d=0.125\n"
                              "ni hao  \t" + kNiHao + "\tc=-1 d=3 t=9\n";
  LearnedDictionary read = LearnedDictionary::fromSnapshot(lenient, "luna_pinyin");
  const std::string written = read.snapshotData("host");
  LearnedDictionary again = LearnedDictionary::fromSnapshot(written, "luna_pinyin");
  EXPECT_EQ(again, (LearnedDictionary{"luna_pinyin",
                                      {{"ni hao", kNiHao, -1, 3.0, 9}, {"zz", kShiJie, 7, 0.125, 2}},
                                      9}));
  EXPECT_EQ(again.snapshotData("host"), written);
  EXPECT_EQ(written, header("luna_pinyin", 9) + "ni hao \t" + kNiHao + "\tc=-1 d=3.0 t=9\n"
                     "zz \t" + kShiJie + "\tc=7 d=0.125 t=2\n");
}

TEST_F(LearnedDictionaryTest, WriterKeepsHeaderValuesOnTheirLines) {
  // A user id comes from a settings file; a line break in it must not add
  // a second name, a clock or a word to the snapshot.
  LearnedDictionary dictionary{"luna\npinyin", {{"a", "x", 1, 1.0, 1}}, 1};
  const std::string bytes =
      dictionary.snapshotData("host\n#@/db_name\tother\r\nb \ty\tc=9 d=1 t=1\xE2\x80\xA8#@/tick\t99");
  LearnedDictionary read = LearnedDictionary::fromSnapshot(bytes, "luna pinyin");
  EXPECT_EQ(read, (LearnedDictionary{"luna pinyin", {{"a", "x", 1, 1.0, 1}}, 1}));
}

TEST_F(LearnedDictionaryTest, MergeKeepsTheLargerMagnitudeAndTheLargerStatistics) {
  struct Side {
    std::int64_t commits;
    double weight;
    std::uint64_t tick;
  };
  struct Case {
    std::string label;
    Side old, incoming;
    bool newWins;
    double weight;
    std::uint64_t tick;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"deletion wins a tie", {3, 0.5, 9}, {-3, 0.7, 4}, true, 0.7, 9},
      {"kept deletion wins a tie", {-3, 0.7, 4}, {3, 0.5, 9}, false, 0.7, 9},
      {"larger deletion wins", {2, 0.1, 1}, {-5, 0.1, 1}, true, 0.1, 1},
      {"equal counts keep the old entry", {4, 0.1, 1}, {4, 0.2, 2}, false, 0.2, 2},
      {"equal deletions keep the old entry", {-2, 0.1, 1}, {-2, 0.1, 1}, false, 0.1, 1},
      {"zero against zero keeps the old entry", {0, 0, 0}, {0, 0, 0}, false, 0, 0},
      {"zero loses to a deletion", {0, 0, 0}, {-1, 0, 5}, true, 0, 5},
      {"larger count wins", {1, 0.9, 3}, {5, 0.3, 8}, true, 0.9, 8},
      {"smaller count loses", {5, 0.3, 8}, {1, 0.9, 3}, false, 0.9, 8},
      {"extreme commits compare without overflow", {kMax, 0, 0}, {kMin, 0, 0}, true, 0, 0},
      {"extreme commits, other way round", {kMin, 0, 0}, {kMax, 0, 0}, false, 0, 0},
  };
  for (const Case& c : cases) {
    // The spelling tells which side gave code and text.
    const LearnedDictionary a{"n", {{"k" + kComposed, "t" + kComposed, c.old.commits, c.old.weight, c.old.tick}},
                              c.old.tick};
    const LearnedDictionary b{"n",
                              {{"k" + kDecomposed, "t" + kDecomposed, c.incoming.commits, c.incoming.weight,
                                c.incoming.tick}},
                              c.incoming.tick};
    const LearnedDictionary merged = LearnedDictionary::merged(std::vector{a, b});
    ASSERT_EQ(merged.words.size(), 1u) << c.label;
    const LearnedWord& word = merged.words[0];
    const Side& winner = c.newWins ? c.incoming : c.old;
    const std::string& spelling = c.newWins ? kDecomposed : kComposed;
    EXPECT_EQ(word.code, "k" + spelling) << c.label;
    EXPECT_EQ(word.text, "t" + spelling) << c.label;
    EXPECT_EQ(word.commits, winner.commits) << c.label;
    EXPECT_EQ(word.weight, c.weight) << c.label;
    EXPECT_EQ(word.tick, c.tick) << c.label;
    EXPECT_EQ(merged.tick, c.tick) << c.label;
  }
}

TEST_F(LearnedDictionaryTest, MergeTakesOneDictionaryAtATime) {
  const auto errorOf = [](std::vector<LearnedDictionary> list) -> std::string {
    try {
      (void)LearnedDictionary::merged(list);
      return "accepted";
    } catch (const AppError& error) {
      return error.message();
    }
  };
  EXPECT_EQ(errorOf({}), kChooseOne);
  EXPECT_EQ(errorOf({named("a"), named("b")}), kChooseOne);
  EXPECT_EQ(errorOf({named("a"), named("a"), named("a ")}), kChooseOne);
  EXPECT_EQ(errorOf({named("caf" + kComposed), named("caf" + kDecomposed)}), "accepted");

  const LearnedDictionary one{"n", {{"b", "y", 2, 0.5, 3}, {"a", "x", -1, 0.25, 4}}, 9};
  EXPECT_EQ(LearnedDictionary::merged(std::vector{one}), one);

  // Entries from every list, one per id; the clock is the largest
  // (unsigned) and never behind a word.
  const LearnedDictionary first{"caf" + kDecomposed, {{"a", "x", 1, 0.5, 2}, {"b", "y", 1, 0.5, 2}}, 2};
  const LearnedDictionary second{"caf" + kComposed, {{"c", "z", 1, 0.5, 1}, {"a", "x", 2, 0.5, 1}}, kMaxTick};
  const LearnedDictionary third{"caf" + kComposed, {{"d", "w", 1, 0.5, 40}}, 3};
  LearnedDictionary merged = LearnedDictionary::merged(std::vector{first, second, third});
  EXPECT_EQ(merged.name, first.name);
  EXPECT_EQ(merged.tick, kMaxTick);
  std::sort(merged.words.begin(), merged.words.end(), LearnedWord::sortsBefore);
  EXPECT_EQ(merged.words, (std::vector<LearnedWord>{
                              {"a", "x", 2, 0.5, 2}, {"b", "y", 1, 0.5, 2}, {"c", "z", 1, 0.5, 1}, {"d", "w", 1, 0.5, 40}}));
  EXPECT_EQ(LearnedDictionary::merged(std::vector{first, third}).tick, 40u);
}

TEST_F(LearnedDictionaryTest, MarkWordDeletedMarksEveryLiveSpelling) {
  LearnedDictionary dictionary{"n",
                               {{"a", "caf" + kComposed, 0, 0.5, 3},
                                {"b", "caf" + kComposed, -4, 0.5, 2},
                                {"c", "caf" + kDecomposed, 5, 0.5, 1},
                                {"d", "other", 7, 0.5, 1}},
                               10};
  EXPECT_TRUE(dictionary.markWordDeleted("caf" + kDecomposed));
  EXPECT_EQ(dictionary, (LearnedDictionary{"n",
                                           {{"a", "caf" + kComposed, -1, 0.5, 11},
                                            {"b", "caf" + kComposed, -4, 0.5, 2},
                                            {"c", "caf" + kDecomposed, -6, 0.5, 11},
                                            {"d", "other", 7, 0.5, 1}},
                                           11}));

  // Nothing live is left: no change, not even the clock.
  const LearnedDictionary marked = dictionary;
  EXPECT_FALSE(dictionary.markWordDeleted("caf" + kComposed));
  EXPECT_FALSE(dictionary.markWordDeleted("missing"));
  EXPECT_FALSE(dictionary.markWordDeleted("caf"));
  EXPECT_EQ(dictionary, marked);

  // The mark reads back, and wins the merge against the old snapshot of
  // any device, in either order.
  const LearnedDictionary original{"n", {{"d", "other", 7, 0.5, 1}}, 10};
  LearnedDictionary reread = LearnedDictionary::fromSnapshot(dictionary.snapshotData("editor-1"), "n");
  for (const auto& list : {std::vector{original, reread}, std::vector{reread, original}}) {
    LearnedDictionary merged = LearnedDictionary::merged(list);
    ASSERT_TRUE(merged.markWordDeleted("other"));
    LearnedDictionary again = LearnedDictionary::merged(std::vector{merged, original});
    ASSERT_EQ(again.words.size(), 4u);
    for (const LearnedWord& word : again.words) EXPECT_LT(word.commits, 0) << word.id();
  }
}

TEST_F(LearnedDictionaryTest, MarkWordDeletedRefusesToLeaveTheRanges) {
  const auto errorOf = [](LearnedDictionary& dictionary, std::string_view text) -> std::string {
    try {
      return dictionary.markWordDeleted(text) ? "marked" : "none";
    } catch (const AppError& error) {
      return error.message();
    }
  };
  LearnedDictionary full{"n", {{"a", "x", 0, 0.5, 3}}, kMaxTick};
  LearnedDictionary fullBefore = full;
  EXPECT_EQ(errorOf(full, "x"), kUnsafe);
  EXPECT_EQ(full, fullBefore);

  // A word ahead of the clock counts as the clock.
  LearnedDictionary ahead{"n", {{"a", "x", 0, 0.5, kMaxTick}, {"b", "y", 0, 0.5, 1}}, 4};
  LearnedDictionary aheadBefore = ahead;
  EXPECT_EQ(errorOf(ahead, "y"), kUnsafe);
  EXPECT_EQ(ahead, aheadBefore);

  LearnedDictionary busy{"n", {{"a", "x", 2, 0.5, 1}, {"b", "x", 2147483647, 0.5, 1}}, 4};
  LearnedDictionary busyBefore = busy;
  EXPECT_EQ(errorOf(busy, "x"), kUnsafe);
  EXPECT_EQ(busy, busyBefore);

  // Already marked words are not selected, so their range does not matter.
  LearnedDictionary edge{"n", {{"a", "x", 2147483646, 0.5, 1}, {"b", "x", -2147483647, 0.5, 1}},
                         kMaxTick - 1};
  EXPECT_EQ(errorOf(edge, "x"), "marked");
  EXPECT_EQ(edge.tick, kMaxTick);
  EXPECT_EQ(edge.words[0].commits, -2147483647);
  EXPECT_EQ(LearnedDictionary::fromSnapshot(edge.snapshotData("u"), "n"), edge);
}

}  // namespace
}  // namespace vexo

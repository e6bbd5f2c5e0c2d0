// The sentence search on a decoder whose target embedding scales are all 0:
// every raw logit is then its output bias, so completions, the early stop,
// the step bound, the beam and the result limit can be asserted exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "PinyinTestFiles.h"

namespace vexo::test {
namespace {

constexpr int32_t kEnd = VEXO_P2H_END_OF_SENTENCE_ID;
constexpr int32_t kVocab = 12290;

struct Result {
  std::vector<int32_t> ids;
  float score;
};

struct Options {
  int32_t mode = 0;
  std::vector<int32_t> prefix{2};
  int32_t beam = 4;
  int32_t raw = 1;
  int32_t maxResults = VEXO_P2H_MAX_RESULTS;
  VexoCancelCallback cancel = nullptr;
  uintptr_t cancelArg = 0;
};

struct Polls {
  int32_t calls = 0;
  int32_t cancelAt = 0;  // 0: never
};

int32_t poll(uintptr_t arg) {
  auto* p = reinterpret_cast<Polls*>(arg);
  ++p->calls;
  return p->calls == p->cancelAt ? 1 : 0;
}

class PinyinSearchTest : public ::testing::Test {
 protected:
  // A decoder whose raw logits are its biases: `biases` over every id
  // (`others` for the ids not named).
  DecoderPtr biasDecoder(const std::map<int32_t, float>& biases, float others = -3.0f, int32_t sourceVocab = 43) {
    mw::DecoderShape shape;
    shape.sourceVocab = sourceVocab;
    mw::DecoderOffsets at;
    mw::Bytes bytes = mw::writeDecoder(shape, 21, &at);
    zeroTargetScales(bytes, at, kVocab);
    for (int32_t id = 0; id < kVocab; ++id) {
      const auto found = biases.find(id);
      setBias(bytes, at, id, found == biases.end() ? others : found->second);
    }
    return files_.decoder(bytes);
  }
  LexiconPtr lexicon(const std::vector<mg::LexiconSection>& sections) {
    return files_.lexicon(mg::writeLexicon(sections));
  }

  // Decodes and returns the results; writes outside the returned count are
  // checked to be absent.
  static std::vector<Result> decode(VexoPinyinDecoder* d, const VexoPinyinLexicon* x, const std::string& keys,
                                    const Options& o = {}) {
    std::vector<VexoDecodeResult> out(VEXO_P2H_MAX_RESULTS + 1);
    for (auto& r : out) r.count = 777;
    const int32_t n = vexo_p2h_decode(d, x, o.mode, keys.data(), keys.size(), o.prefix.data(), o.prefix.size(),
                                      o.beam, o.raw, out.data(), o.maxResults, o.cancel, o.cancelArg);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, std::max(o.maxResults, 0));
    for (size_t i = static_cast<size_t>(std::max(n, 0)); i < out.size(); ++i) EXPECT_EQ(out[i].count, 777u);
    std::vector<Result> results;
    for (int32_t i = 0; i < n; ++i)
      results.push_back({std::vector<int32_t>(out[i].ids, out[i].ids + out[i].count), out[i].score});
    return results;
  }

  PinyinFiles files_;
};

// A macro so that a failure names the calling line.
#define expectResults(...)                \
  do {                                    \
    SCOPED_TRACE("expectResults");        \
    expectResultsAt(__VA_ARGS__);         \
  } while (0)
void expectResultsAt(const std::vector<Result>& got, const std::vector<Result>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].ids, want[i].ids);
    EXPECT_FLOAT_EQ(got[i].score, want[i].score);
  }
}

// "a", "b" and "ab": two ways to spell "ab".
std::vector<mg::LexiconSection> abSections() { return {{{"a", {10}}, {"b", {11}}, {"ab", {12}}}, {}, {}}; }

TEST_F(PinyinSearchTest, CompletesEveryWayToSpellTheKeysWithItsEndScore) {
  auto d = biasDecoder({{10, 1.0f}, {11, 1.0f}, {12, 1.5f}, {kEnd, 0.25f}});
  auto x = lexicon(abSections());
  expectResults(decode(d.get(), x.get(), "ab"), {{{10, 11}, 2.25f}, {{12}, 1.75f}});
  // The prefix changes nothing here but where the steps run.
  Options o;
  o.prefix = {2, 500, VEXO_P2H_SEPARATOR_ID, 600};
  expectResults(decode(d.get(), x.get(), "ab", o), {{{10, 11}, 2.25f}, {{12}, 1.75f}});
}

TEST_F(PinyinSearchTest, StopsWhenTheBestResultLeadsThePoolByOneAndAHalf) {
  const struct {
    float whole;  // the one-span reading of "abc"
    std::vector<Result> want;
  } cases[] = {
      {1.5f, {{{20}, 1.5f}}},                             // 1.5 >= 0 + 1.5: stop
      {1.25f, {{{20}, 1.25f}, {{21, 22, 23}, 0.0f}}},    // below the margin: the other reading completes
  };
  auto x = lexicon({{{"abc", {20}}, {"a", {21}}, {"b", {22}}, {"c", {23}}}, {}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole);
    auto d = biasDecoder({{20, c.whole}, {21, 0.0f}, {22, 0.0f}, {23, 0.0f}, {kEnd, 0.0f}});
    expectResults(decode(d.get(), x.get(), "abc"), c.want);
  }
}

TEST_F(PinyinSearchTest, StepBoundEndsTheSearchAndKeepsWhatSpelledEveryKey) {
  // One character per key: 23 keys complete with the end score in the last
  // step; 24 keys reach the bound of 24 steps and complete without it; 25
  // keys cannot be spelled in 24 steps.
  auto d = biasDecoder({{10, 0.5f}, {kEnd, 7.0f}});
  auto x = lexicon({{{"a", {10}}}, {}, {}});
  const struct {
    int32_t keys;
    std::vector<Result> want;
  } cases[] = {
      {23, {{std::vector<int32_t>(23, 10), 23 * 0.5f + 7.0f}}},
      {24, {{std::vector<int32_t>(24, 10), 24 * 0.5f}}},
      {25, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    expectResults(decode(d.get(), x.get(), std::string(static_cast<size_t>(c.keys), 'a')), c.want);
  }
}

TEST_F(PinyinSearchTest, ResultLimitKeepsTheBest) {
  auto d = biasDecoder({{10, 1.0f}, {11, 1.0f}, {12, 1.5f}, {kEnd, 0.0f}});
  auto x = lexicon(abSections());
  for (int32_t limit : {1, 2, 3}) {
    SCOPED_TRACE(limit);
    Options o;
    o.maxResults = limit;
    const std::vector<Result> all = {{{10, 11}, 2.0f}, {{12}, 1.5f}};
    expectResults(decode(d.get(), x.get(), "ab", o),
                  std::vector<Result>(all.begin(), all.begin() + std::min<size_t>(all.size(), limit)));
  }
}

TEST_F(PinyinSearchTest, BeamWidthIsClampedToOneToFour) {
  // Step 0 offers eight readings within 0.35 of each other; the beam keeps
  // the best few, each of which completes.
  auto d = biasDecoder({{10, 1.0f}, {11, 0.9f}, {12, 0.8f}, {13, 0.7f}, {20, 0.95f}, {21, 0.85f},
                        {22, 0.75f}, {23, 0.65f}, {30, 0.0f}, {kEnd, 0.0f}});
  auto x = lexicon({{{"a", {10, 11, 12, 13}}, {"ab", {20, 21, 22, 23}}, {"b", {30}}}, {}, {}});
  const std::vector<Result> ranked = {{{10, 30}, 1.0f}, {{20}, 0.95f}, {{11, 30}, 0.9f}, {{21}, 0.85f}};
  const struct {
    int32_t beam;
    size_t kept;
  } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {9, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.beam);
    Options o;
    o.beam = c.beam;
    expectResults(decode(d.get(), x.get(), "ab", o), std::vector<Result>(ranked.begin(), ranked.begin() + c.kept));
  }
}

TEST_F(PinyinSearchTest, EqualScoresKeepTheEntryOrder) {
  auto d = biasDecoder({{10, 1.0f}, {11, 1.0f}, {kEnd, 0.0f}});
  auto x = lexicon({{{"a", {11, 10}}}, {}, {}});
  Options o;
  o.beam = 1;
  expectResults(decode(d.get(), x.get(), "a", o), {{{11}, 1.0f}});
}

TEST_F(PinyinSearchTest, NaNScoresRankLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto d = biasDecoder({{10, nan}, {11, 0.5f}, {12, 0.0f}, {kEnd, 0.0f}});
  auto x = lexicon({{{"a", {10, 11}}, {"b", {12}}}, {}, {}});
  Options o;
  o.beam = 1;
  expectResults(decode(d.get(), x.get(), "ab", o), {{{11, 12}, 0.5f}});
  const auto both = decode(d.get(), x.get(), "ab");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].ids, (std::vector<int32_t>{11, 12}));
  EXPECT_EQ(both[1].ids, (std::vector<int32_t>{10, 12}));
  EXPECT_TRUE(std::isnan(both[1].score));
}

TEST_F(PinyinSearchTest, SpansNeverRunPastTheLastKey) {
  auto d = biasDecoder({{30, 5.0f}, {10, 0.0f}, {kEnd, 0.0f}});
  auto x = lexicon({{{"abc", {30}}, {"a", {10}}}, {}, {}});
  EXPECT_TRUE(decode(d.get(), x.get(), "ab").empty());
  expectResults(decode(d.get(), x.get(), "aa"), {{{10, 10}, 0.0f}});
}

TEST_F(PinyinSearchTest, EachModeReadsItsOwnSection) {
  auto d = biasDecoder({{20, 1.0f}, {22, 1.0f}, {23, 0.25f}, {24, 0.25f}, {40, 2.0f}, {41, 3.0f}, {kEnd, 0.0f}});
  // Section 0 spells "nihc" as one character, section 1 two ways, sections
  // 2 and 3 with one character each.
  const std::vector<mg::LexiconSection> sections = {
      {{"nihc", {99}}},
      {{"ni", {20}}, {"hc", {22}}, {"n", {23}}, {"i", {24}}, {"nihc", {99}}},
      {{"nihc", {40}}},
      {{"nihc", {41}}}};
  auto x3 = lexicon({sections[0], sections[1], sections[2]});
  Options xiaohe;
  xiaohe.mode = 1;
  // Mode 1 spans are one or two keys: "nihc" is never one span.
  expectResults(decode(d.get(), x3.get(), "nihc", xiaohe), {{{20, 22}, 2.0f}, {{23, 24, 22}, 1.5f}});
  Options mode2;
  mode2.mode = 2;
  expectResults(decode(d.get(), x3.get(), "nihc", mode2), {{{40}, 2.0f}});
  Options mode3;
  mode3.mode = 3;
  EXPECT_TRUE(decode(d.get(), x3.get(), "nihc", mode3).empty());  // three sections only
  auto x4 = lexicon(sections);
  expectResults(decode(d.get(), x4.get(), "nihc", mode3), {{{41}, 3.0f}});
}

TEST_F(PinyinSearchTest, ArgumentsOutOfRangeFailWithoutResults) {
  auto d = biasDecoder({{10, 1.0f}, {11, 1.0f}, {12, 1.5f}, {15, 0.5f}, {16, 0.5f}, {kEnd, 0.0f}});
  auto x = lexicon({{{"a", {10}}, {"b", {11}}, {"ab", {12}}, {"a2", {15}}, {"b9", {16}}}, {}, {}});
  const std::vector<Result> ab = {{{10, 11}, 2.0f}, {{12}, 1.5f}};
  expectResults(decode(d.get(), x.get(), "AB"), ab);
  expectResults(decode(d.get(), x.get(), "aB"), ab);
  expectResults(decode(d.get(), x.get(), "a2b9"), {{{15, 16}, 1.0f}});
  for (const char* keys : {"a1", "a0", "a b", "a-", "a'", "\xe4"}) {
    SCOPED_TRACE(keys);
    EXPECT_TRUE(decode(d.get(), x.get(), keys).empty());
  }
  auto fives = lexicon({{{"aaaaa", {10}}}, {}, {}});
  expectResults(decode(d.get(), fives.get(), std::string(120, 'a')), {{std::vector<int32_t>(24, 10), 24.0f}});
  EXPECT_TRUE(decode(d.get(), fives.get(), std::string(121, 'a')).empty());
  EXPECT_TRUE(decode(d.get(), x.get(), "").empty());

  const struct {
    const char* what;
    Options options;
  } failing[] = {
      {"no prefix", [] { Options o; o.prefix = {}; return o; }()},
      {"prefix of 25", [] { Options o; o.prefix.assign(25, 2); return o; }()},
      {"prefix id past the vocabulary", [] { Options o; o.prefix = {kVocab}; return o; }()},
      {"negative prefix id", [] { Options o; o.prefix = {-1}; return o; }()},
      {"no room for a result", [] { Options o; o.maxResults = 0; return o; }()},
      {"mode -1", [] { Options o; o.mode = -1; return o; }()},
      {"mode 7", [] { Options o; o.mode = 7; return o; }()},
      {"mode 3 of a three-section lexicon", [] { Options o; o.mode = 3; return o; }()},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.what);
    EXPECT_TRUE(decode(d.get(), x.get(), "ab", f.options).empty());
    expectResults(decode(d.get(), x.get(), "ab"), ab);
  }
  // Limits and keys are checked before any pass runs: nothing is polled.
  for (const auto& f : failing) {
    if (std::string(f.what).find("prefix id") != std::string::npos) continue;  // found by the prefix pass
    SCOPED_TRACE(f.what);
    Polls polls;
    Options o = f.options;
    o.cancel = poll;
    o.cancelArg = reinterpret_cast<uintptr_t>(&polls);
    EXPECT_TRUE(decode(d.get(), x.get(), "ab", o).empty());
    EXPECT_TRUE(decode(d.get(), x.get(), std::string(121, 'a'), o).empty());
    EXPECT_EQ(polls.calls, 0);
  }
  Polls keyPolls;
  Options keyed;
  keyed.cancel = poll;
  keyed.cancelArg = reinterpret_cast<uintptr_t>(&keyPolls);
  EXPECT_TRUE(decode(d.get(), x.get(), "ab1", keyed).empty());
  EXPECT_TRUE(decode(d.get(), x.get(), std::string(121, 'a'), keyed).empty());
  EXPECT_EQ(keyPolls.calls, 0);

  Options full;
  full.prefix.assign(24, 2);
  expectResults(decode(d.get(), x.get(), "ab", full), ab);

  VexoDecodeResult out[2];
  const int32_t prefix = 2;
  EXPECT_EQ(vexo_p2h_decode(nullptr, x.get(), 0, "ab", 2, &prefix, 1, 4, 1, out, 2, nullptr, 0), 0);
  EXPECT_EQ(vexo_p2h_decode(d.get(), nullptr, 0, "ab", 2, &prefix, 1, 4, 1, out, 2, nullptr, 0), 0);
  EXPECT_EQ(vexo_p2h_decode(d.get(), x.get(), 0, nullptr, 2, &prefix, 1, 4, 1, out, 2, nullptr, 0), 0);
  EXPECT_EQ(vexo_p2h_decode(d.get(), x.get(), 0, "ab", 2, nullptr, 1, 4, 1, out, 2, nullptr, 0), 0);
  EXPECT_EQ(vexo_p2h_decode(d.get(), x.get(), 0, "ab", 2, &prefix, 1, 4, 1, nullptr, 2, nullptr, 0), 0);
  // The handle stays usable after every failure.
  expectResults(decode(d.get(), x.get(), "ab"), ab);
}

TEST_F(PinyinSearchTest, LogProbabilityScoresSubtractTheLogSumOfEveryId) {
  auto d = biasDecoder({{10, 1.0f}, {11, 1.0f}, {12, 1.5f}, {kEnd, 0.0f}}, -3.0f);
  auto x = lexicon(abSections());
  // Every row has the same distribution: the biases'.
  const double others = kVocab - 4;
  const double logSum = std::log(2 * std::exp(1.0) + std::exp(1.5) + 1.0 + others * std::exp(-3.0));
  Options o;
  o.raw = 0;
  const auto got = decode(d.get(), x.get(), "ab", o);
  // Each character pays the log-sum once: the one-character reading wins.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ids, (std::vector<int32_t>{12}));
  EXPECT_NEAR(got[0].score, 1.5 - 2 * logSum, 1e-3);
  EXPECT_EQ(got[1].ids, (std::vector<int32_t>{10, 11}));
  EXPECT_NEAR(got[1].score, 2.0 - 3 * logSum, 1e-3);
}

TEST_F(PinyinSearchTest, CancelPollsBeforeEveryLayerAndStep) {
  auto d = biasDecoder({{10, 1.0f}, {11, 1.0f}, {12, 1.5f}, {kEnd, 0.0f}});
  auto x = lexicon(abSections());
  Polls counted;
  Options o;
  o.cancel = poll;
  o.cancelArg = reinterpret_cast<uintptr_t>(&counted);
  const std::vector<Result> ab = {{{10, 11}, 2.0f}, {{12}, 1.5f}};
  expectResults(decode(d.get(), x.get(), "ab", o), ab);
  // One encoder layer, one decoder layer, three search steps.
  EXPECT_EQ(counted.calls, 1 + 1 + 3);
  for (int32_t at = 1; at <= counted.calls; ++at) {
    SCOPED_TRACE(at);
    Polls cancelling;
    cancelling.cancelAt = at;
    o.cancelArg = reinterpret_cast<uintptr_t>(&cancelling);
    EXPECT_TRUE(decode(d.get(), x.get(), "ab", o).empty());
    EXPECT_EQ(cancelling.calls, at);  // nothing is polled after the cancel
    EXPECT_EQ(d->source_length == 0, at == 1) << "the first poll comes before any encoder layer";
  }
  expectResults(decode(d.get(), x.get(), "ab"), ab);
}

// The free modes on the same distribution in every row: 100 and 101 lead,
// the end id is just above or just below the -6 threshold.
class PinyinFreeSearchTest : public PinyinSearchTest {
 protected:
  std::map<int32_t, float> biases(float end) { return {{100, 5.0f}, {101, 4.0f}, {kEnd, end}}; }
  static double logSum(float end) {
    return std::log(std::exp(5.0) + std::exp(4.0) + std::exp(double{end}) + (kVocab - 3) * std::exp(-20.0));
  }
};

TEST_F(PinyinFreeSearchTest, CompletesSentencesOfTwoOrMoreCharacters) {
  const float end = -0.5f;  // log-probability about -5.81
  ASSERT_GT(end - logSum(end), -6.0);
  auto d = biasDecoder(biases(end), -20.0f);
  for (int32_t mode : {4, 5, 6}) {
    for (int32_t raw : {0, 1}) {  // the free modes always score log-probabilities
      SCOPED_TRACE(mode * 10 + raw);
      Options o;
      o.mode = mode;
      o.raw = raw;
      const auto got = decode(d.get(), nullptr, "nihao", o);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].ids, (std::vector<int32_t>{100, 100}));
      EXPECT_NEAR(got[0].score, 2 * (5.0 - logSum(end)) + (end - logSum(end)), 1e-3);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_GE(got[i].ids.size(), 2u);  // one character never completes
        if (i > 0) {
          EXPECT_GE(got[i - 1].score, got[i].score);
        }
      }
    }
  }
}

TEST_F(PinyinFreeSearchTest, EndBelowTheThresholdCompletesNothing) {
  const float end = -0.8f;  // log-probability about -6.11
  ASSERT_LT(end - logSum(end), -6.0);
  auto d = biasDecoder(biases(end), -20.0f);
  Options o;
  o.mode = 4;
  EXPECT_TRUE(decode(d.get(), nullptr, "nihao", o).empty());
}

TEST_F(PinyinFreeSearchTest, LexiconLimitsTheCharactersToItsFullPinyinSection) {
  auto d = biasDecoder(biases(-0.5f), -20.0f);
  auto x = lexicon({{{"x", {101, 200}}, {"y", {2, 12288}}}, {{"z", {100}}}, {}});
  Options o;
  o.mode = 6;
  const auto got = decode(d.get(), x.get(), "ab", o);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].ids, (std::vector<int32_t>{101, 101}));
  for (const auto& r : got)
    for (int32_t id : r.ids) EXPECT_TRUE(id == 101 || id == 200) << id;
  // An empty section 0 allows nothing.
  auto empty = lexicon({{}, {{"z", {100}}}, {}});
  EXPECT_TRUE(decode(d.get(), empty.get(), "ab", o).empty());
}

TEST_F(PinyinSearchTest, SmallSourceVocabularyRefusesOnlyTheFreeModes) {
  // Source ids 40..42 are the free modes' tokens.
  auto d = biasDecoder({{10, 1.0f}, {11, 1.0f}, {12, 1.5f}, {100, 5.0f}, {kEnd, 0.0f}}, -3.0f, 40);
  ASSERT_NE(d, nullptr);
  auto x = lexicon({{{"a", {10}}, {"b", {11}}, {"ab", {12}}}, {{"ab", {12}}}, {{"ab", {12}}}, {{"ab", {12}}}});
  for (int32_t mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE(mode);
    Options o;
    o.mode = mode;
    EXPECT_EQ(decode(d.get(), x.get(), "ab", o).empty(), mode >= 4);
  }
}

}  // namespace
}  // namespace vexo::test

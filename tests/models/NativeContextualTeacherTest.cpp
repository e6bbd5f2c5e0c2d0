// The contextual teacher over real model files written by the model writer:
// which vocabulary files it accepts, when it loads and reloads, which end of
// the context it reads, how it scores sequences and when it promotes a
// candidate. Rigged models (every embedding scale 0) make each token's score
// exactly its output bias, so expected scores can be written down.
#include "models/NativeContextualTeacher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ModelWriter.h"
#include "RiggedModels.h"
#include "kit/TempDir.h"
#include "support/Text.h"
#include "vexo_modelengine.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

namespace mw = vexo::modelwriter;
using Teacher = NativeContextualTeacher;

constexpr uint32_t kModelVocab = 12288;

// The test vocabulary: "<pad>", "<unk>", "<s>", then one CJK character per
// id (U+4E00 + id), except for the tokens below.
constexpr int32_t kShadowed = 20;  // its text repeats kWinner's character
constexpr int32_t kWinner = 30;
constexpr int32_t kPair = 40;          // two characters the vocabulary has no id for
constexpr int32_t kOutsideVocab = 12400;

char32_t scalarOf(int32_t id) { return static_cast<char32_t>(0x4E00 + id); }

std::string textOf(std::initializer_list<int32_t> ids) {
  std::string out;
  for (int32_t id : ids) text::appendUtf8(out, scalarOf(id));
  return out;
}
std::string repeated(int32_t id, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) text::appendUtf8(out, scalarOf(id));
  return out;
}

std::vector<std::string> vocabularyTokens(std::size_t count = Teacher::kVocabularyTokens) {
  std::vector<std::string> tokens{"<pad>", "<unk>", "<s>"};
  for (int32_t id = 3; tokens.size() < count; ++id) tokens.push_back(textOf({id}));
  tokens.resize(count);
  tokens[kShadowed] = textOf({kWinner});
  tokens[kPair] = textOf({kOutsideVocab, kOutsideVocab + 1});
  return tokens;
}

// `json` padded with spaces after its opening brace to `size` bytes.
std::string padded(const std::string& json, std::size_t size = Teacher::kVocabularyBytes) {
  EXPECT_LE(json.size(), size);
  std::string out = json.substr(0, 1);
  out.append(size > json.size() ? size - json.size() : 0, ' ');
  out += json.substr(1);
  return out;
}
std::string vocabularyJson(const std::vector<std::string>& tokens) {
  nlohmann::json document;
  document["tokens"] = tokens;
  return document.dump();
}
std::string validVocabulary() { return padded(vocabularyJson(vocabularyTokens())); }

mw::TeacherShape shape(uint32_t vocab) {
  mw::TeacherShape s;
  s.layers = 1;
  s.dim = 64;
  s.kvDim = 64;
  s.headDim = 64;
  s.ffnDim = 64;
  s.vocab = vocab;
  return s;
}

const mw::Bytes& randomModel() {
  static const mw::Bytes bytes = mw::writeTeacher(shape(kModelVocab), 11);
  return bytes;
}

// Token scores equal to `biases` (0 for every other id).
mw::Bytes riggedModel(const std::map<int32_t, float>& biases, uint32_t vocab = kModelVocab) {
  return test::riggedTeacher(biases, vocab);
}

// Rigged token scores.
constexpr int32_t kA = 50, kB = 51, kC = 52, kD = 53, kE = 54, kF = 55, kG = 56, kH = 57, kHuge1 = 58, kHuge2 = 59,
                  kLow = 60, kInfinite = 61;
const std::map<int32_t, float> kBiases = {
    {Teacher::kUnknownId, 0.25f}, {kA, 1.0f},  {kB, 2.0f},  {kC, 2.2f},      {kD, 3.0f},
    {kE, 4.0f},                   {kF, 2.3f},  {kG, 3.2f},  {kH, 2.9f},      {kHuge1, 1e17f},
    {kHuge2, 1e17f},              {kLow, -0.5f}, {kShadowed, -5.0f}, {kWinner, 5.0f},
    {kInfinite, std::numeric_limits<float>::infinity()},
};

struct ModelDeleter {
  void operator()(VexoTeacherModel* model) const { vexo_lm_free(model); }
};
using ModelPtr = std::unique_ptr<VexoTeacherModel, ModelDeleter>;

class NativeContextualTeacherTest : public ::testing::Test {
 protected:
  // A folder holding `vocabulary` and `model` (either skipped when null).
  fs::path folder(const std::string& name, const std::string* vocabulary, const mw::Bytes* model) {
    const fs::path path = dir_ / name;
    fs::create_directories(path);
    if (vocabulary != nullptr) dir_.write(name + "/" + Teacher::kVocabularyFile, *vocabulary);
    if (model != nullptr) mw::writeFile((path / Teacher::kModelFile).string(), *model);
    return path;
  }
  fs::path validFolder(const std::string& name, const mw::Bytes& model) {
    const std::string vocabulary = validVocabulary();
    return folder(name, &vocabulary, &model);
  }

  test::TempDir dir_;
};

void expectStats(const Teacher::SequenceStats& actual, const VexoContextTeacherStats& stats, int32_t unknown) {
  EXPECT_FLOAT_EQ(actual.stats.avg, stats.avg);
  EXPECT_FLOAT_EQ(actual.stats.sum, stats.sum);
  EXPECT_FLOAT_EQ(actual.stats.min_tok, stats.min_tok);
  EXPECT_FLOAT_EQ(actual.stats.second_min_tok, stats.second_min_tok);
  EXPECT_FLOAT_EQ(actual.stats.first_tok, stats.first_tok);
  EXPECT_FLOAT_EQ(actual.stats.last_tok, stats.last_tok);
  EXPECT_EQ(actual.unkCount, unknown);
}

// ---- Loading ----------------------------------------------------------------

TEST_F(NativeContextualTeacherTest, AcceptsOnlyAVocabularyOfExactSizeAndTokenCount) {
  const std::string tokens = vocabularyJson(vocabularyTokens());
  const std::string unclosed = tokens.substr(0, tokens.size() - 1);
  const std::vector<std::string> mixed = vocabularyTokens();
  nlohmann::json withNumber;
  withNumber["tokens"] = mixed;
  withNumber["tokens"][7] = 7;
  nlohmann::json otherKey;
  otherKey["token"] = mixed;
  nlohmann::json extraKey;
  extraKey["tokens"] = mixed;
  extraKey["version"] = 3;
  const struct {
    const char* what;
    std::string file;
    bool loads;
  } cases[] = {
      {"exact size, 12288 tokens", padded(tokens), true},
      {"an unknown key beside the tokens", padded(extraKey.dump()), true},
      {"one byte short", padded(tokens, Teacher::kVocabularyBytes - 1), false},
      {"one byte over", padded(tokens, Teacher::kVocabularyBytes + 1), false},
      {"12287 tokens", padded(vocabularyJson(vocabularyTokens(12287))), false},
      {"12289 tokens", padded(vocabularyJson(vocabularyTokens(12289))), false},
      {"a token that is not text", padded(withNumber.dump()), false},
      {"no tokens key", padded(otherKey.dump()), false},
      {"tokens at the root", padded(nlohmann::json(mixed).dump()), false},
      {"unclosed object", padded(unclosed), false},
      {"empty file", "", false},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Teacher teacher(folder("v" + std::to_string(serial++), &c.file, &randomModel()));
    teacher.load();
    EXPECT_EQ(teacher.isLoaded(), c.loads);
    EXPECT_EQ(teacher.lastLoadFailure(), c.loads ? "" : Teacher::kVocabularyFile);
    EXPECT_EQ(teacher.sequenceStats({U"\u4e32"}).has_value(), c.loads);
  }
}

TEST_F(NativeContextualTeacherTest, NamesTheFileThatStoppedTheLoad) {
  const std::string vocabulary = validVocabulary();
  mw::Bytes truncated = randomModel();
  mw::truncate(truncated, 4);
  const mw::Bytes garbage(4096, 0x5a);
  const struct {
    const char* what;
    const std::string* vocabulary;
    const mw::Bytes* model;
    const char* failure;
  } cases[] = {
      {"nothing there", nullptr, nullptr, Teacher::kVocabularyFile},
      {"no vocabulary", nullptr, &randomModel(), Teacher::kVocabularyFile},
      {"no model", &vocabulary, nullptr, Teacher::kModelFile},
      {"truncated model", &vocabulary, &truncated, Teacher::kModelFile},
      {"not a model", &vocabulary, &garbage, Teacher::kModelFile},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Teacher teacher(folder("f" + std::to_string(serial++), c.vocabulary, c.model));
    EXPECT_EQ(teacher.lastLoadFailure(), "");  // not tried yet
    EXPECT_FALSE(teacher.scores("", {textOf({kA})}));
    EXPECT_FALSE(teacher.isLoaded());
    EXPECT_EQ(teacher.lastLoadFailure(), c.failure);
  }

  // A folder where the vocabulary should be is no vocabulary either.
  const fs::path path = folder("dir", nullptr, &randomModel());
  fs::create_directory(path / Teacher::kVocabularyFile);
  Teacher teacher(path);
  teacher.load();
  EXPECT_EQ(teacher.lastLoadFailure(), Teacher::kVocabularyFile);
}

TEST_F(NativeContextualTeacherTest, AFailedLoadIsRetriedOnlyAfterDrop) {
  const fs::path path = folder("late", nullptr, nullptr);
  Teacher teacher(path);
  EXPECT_FALSE(teacher.sequenceStats({U"\u4e32"}));
  EXPECT_EQ(teacher.lastLoadFailure(), Teacher::kVocabularyFile);

  // The files arrive, but the failed try stands until the model is dropped.
  validFolder("late", randomModel());
  teacher.load();
  EXPECT_FALSE(teacher.sequenceStats({U"\u4e32"}));
  EXPECT_FALSE(teacher.isLoaded());

  teacher.drop();
  EXPECT_EQ(teacher.lastLoadFailure(), "");
  EXPECT_TRUE(teacher.sequenceStats({U"\u4e32"}));
  EXPECT_TRUE(teacher.isLoaded());
  EXPECT_EQ(teacher.lastLoadFailure(), "");
}

TEST_F(NativeContextualTeacherTest, DropFreesTheModelAndTheNextUseReadsTheFilesAgain) {
  const fs::path path = validFolder("reload", riggedModel({{kA, 1.0f}}));
  Teacher teacher(path);
  const std::vector<std::u32string> sequence{{scalarOf(kA)}};
  auto first = teacher.sequenceStats(sequence);
  ASSERT_TRUE(first);
  EXPECT_FLOAT_EQ((*first)[0].stats.sum, 1.0f);

  teacher.drop();
  EXPECT_FALSE(teacher.isLoaded());
  // Safe to rewrite: the dropped model no longer maps the file.
  mw::writeFile((path / Teacher::kModelFile).string(), riggedModel({{kA, 3.0f}}));
  auto second = teacher.sequenceStats(sequence);
  ASSERT_TRUE(second);
  EXPECT_FLOAT_EQ((*second)[0].stats.sum, 3.0f);
}

TEST_F(NativeContextualTeacherTest, AStoppedCallerGetsNothingAndStartsNoLoad) {
  const fs::path path = validFolder("stop", riggedModel(kBiases));
  std::stop_source source;
  source.request_stop();
  const std::stop_token stopped = source.get_token();
  const std::vector<Teacher::Offer> offers{{0, textOf({kA})}, {1, textOf({kE})}};

  Teacher teacher(path);
  teacher.load(stopped);
  EXPECT_FALSE(teacher.scores("", {textOf({kA})}, stopped));
  EXPECT_FALSE(teacher.sequenceStats({U"\u4e32"}, stopped));
  EXPECT_FALSE(teacher.bestIndex("", offers, stopped));
  EXPECT_FALSE(teacher.isLoaded());
  EXPECT_EQ(teacher.lastLoadFailure(), "");

  // None of those counted as a try: the first unstopped call loads.
  EXPECT_EQ(teacher.bestIndex("", offers), 1);
  EXPECT_TRUE(teacher.isLoaded());
  // Loaded, a stopped caller still gets nothing.
  EXPECT_FALSE(teacher.sequenceStats({U"\u4e32"}, stopped));
  EXPECT_FALSE(teacher.scores("", {textOf({kA})}, stopped));
  EXPECT_FALSE(teacher.bestIndex("", offers, stopped));
}

TEST_F(NativeContextualTeacherTest, SequenceStatsWithoutLoadingNeverBringsTheModelBack) {
  Teacher teacher(validFolder("noload", riggedModel(kBiases)));
  const std::vector<std::u32string> sequence{{scalarOf(kA)}};
  EXPECT_FALSE(teacher.sequenceStats(sequence, {}, false));
  EXPECT_FALSE(teacher.isLoaded());

  teacher.load();
  EXPECT_TRUE(teacher.sequenceStats(sequence, {}, false));

  teacher.drop();
  EXPECT_FALSE(teacher.sequenceStats(sequence, {}, false));
  EXPECT_FALSE(teacher.isLoaded());
}

// ---- Sequence statistics ----------------------------------------------------

TEST_F(NativeContextualTeacherTest, ScoresEligibleSequencesAndGivesTheRestDefaults) {
  Teacher teacher(validFolder("seq", riggedModel(kBiases)));
  const auto seq = [](std::initializer_list<int32_t> ids) {
    std::u32string out;
    for (int32_t id : ids) out.push_back(scalarOf(id));
    return out;
  };
  const std::u32string longest(32, scalarOf(kA));
  const struct {
    const char* what;
    std::u32string sequence;
    VexoContextTeacherStats stats;
    int32_t unknown;
  } cases[] = {
      {"one character", seq({kA}), {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 0},
      {"two characters", seq({kA, kLow}), {0.25f, 0.5f, -0.5f, 1.0f, 1.0f, -0.5f}, 0},
      {"40 characters", std::u32string(40, scalarOf(kA)), {-12.0f, -480.0f, -16.0f, -15.0f, -12.0f, -12.0f}, 0},
      {"33 characters", std::u32string(33, scalarOf(kA)), {-12.0f, -396.0f, -16.0f, -15.0f, -12.0f, -12.0f}, 0},
      {"empty", U"", {-12.0f, -12.0f, -16.0f, -15.0f, -12.0f, -12.0f}, 0},
      {"32 characters", longest, {1.0f, 32.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 0},
      {"a character without an id", U"x" + seq({kA}), {0.625f, 1.25f, 0.25f, 1.0f, 0.25f, 1.0f}, 1},
      {"the later token of a character wins", seq({kWinner}), {5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f}, 0},
      {"a character whose only token was taken", seq({kShadowed}), {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f}, 1},
      {"a character only inside a longer token", seq({kOutsideVocab, kA}), {0.625f, 1.25f, 0.25f, 1.0f, 0.25f, 1.0f}, 1},
  };
  std::vector<std::u32string> sequences;
  for (const auto& c : cases) sequences.push_back(c.sequence);
  const auto result = teacher.sequenceStats(sequences);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    expectStats((*result)[i], cases[i].stats, cases[i].unknown);
  }

  const auto none = teacher.sequenceStats({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto ineligible = teacher.sequenceStats({U"", std::u32string(33, scalarOf(kA))});
  ASSERT_TRUE(ineligible);
  expectStats((*ineligible)[1], Teacher::SequenceStats::defaults(33).stats, 0);
}

TEST_F(NativeContextualTeacherTest, NineSequencesAreEachScoredAsTheyWouldBeAlone) {
  Teacher teacher(validFolder("nine", randomModel()));
  std::vector<std::u32string> sequences;
  for (int32_t k = 0; k < 9; ++k) {
    std::u32string s;
    for (int32_t i = 0; i <= k % 4; ++i) s.push_back(scalarOf(300 + 17 * k + i));
    sequences.push_back(s);
  }
  sequences.insert(sequences.begin() + 4, std::u32string(40, scalarOf(kA)));  // ineligible, between them

  const auto all = teacher.sequenceStats(sequences);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), sequences.size());
  // The first eight eligible ones batched, to compare the batch too.
  std::vector<std::u32string> eight(sequences.begin(), sequences.begin() + 9);
  const auto batched = teacher.sequenceStats(eight);
  ASSERT_TRUE(batched);
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    SCOPED_TRACE(i);
    const auto alone = teacher.sequenceStats({sequences[i]});
    ASSERT_TRUE(alone);
    const auto& want = (*alone)[0].stats;
    for (const auto* got : {&(*all)[i].stats, i < eight.size() ? &(*batched)[i].stats : nullptr}) {
      if (got == nullptr) continue;
      EXPECT_NEAR(got->avg, want.avg, 1e-4);
      EXPECT_NEAR(got->sum, want.sum, 1e-4);
      EXPECT_NEAR(got->min_tok, want.min_tok, 1e-4);
      EXPECT_NEAR(got->first_tok, want.first_tok, 1e-4);
      EXPECT_NEAR(got->last_tok, want.last_tok, 1e-4);
    }
  }
  EXPECT_EQ((*all)[4].stats.sum, -480.0f);
  EXPECT_NE((*all)[0].stats.sum, (*all)[1].stats.sum);  // really scored
}

TEST_F(NativeContextualTeacherTest, OneUnscorableSequenceDoesNotSpoilTheOthers) {
  // A model smaller than the vocabulary: ids past its end fail a native call.
  Teacher teacher(validFolder("small", riggedModel({{kA, 1.0f}, {kB, 2.0f}}, 1000)));
  const auto result = teacher.sequenceStats({{scalarOf(kA)}, {scalarOf(kA), scalarOf(5000)}, {scalarOf(kB)}});
  ASSERT_TRUE(result);
  EXPECT_FLOAT_EQ((*result)[0].stats.sum, 1.0f);
  expectStats((*result)[1], Teacher::SequenceStats::defaults(2).stats, 0);
  EXPECT_FLOAT_EQ((*result)[2].stats.sum, 2.0f);
}

// ---- Candidate scores and context -------------------------------------------

TEST_F(NativeContextualTeacherTest, ScoresCandidatesOnlyWithinTheBatchLimits) {
  Teacher teacher(validFolder("scores", riggedModel(kBiases)));
  const std::vector<std::string> eight(8, textOf({kA}));
  const struct {
    const char* what;
    std::vector<std::string> candidates;
    std::optional<std::vector<float>> scores;
  } cases[] = {
      {"one", {textOf({kB})}, std::vector<float>{2.0f}},
      {"eight", eight, std::vector<float>(8, 1.0f)},
      {"mixed lengths", {textOf({kA}), textOf({kA, kE}), "x"}, std::vector<float>{1.0f, 2.5f, 0.25f}},
      {"32 characters", {repeated(kD, 32)}, std::vector<float>{3.0f}},
      {"none", {}, std::nullopt},
      {"nine", std::vector<std::string>(9, textOf({kA})), std::nullopt},
      {"an empty candidate", {textOf({kA}), ""}, std::nullopt},
      {"33 characters", {textOf({kA}), repeated(kA, 33)}, std::nullopt},
      {"a score that is not finite", {textOf({kA}), textOf({kInfinite})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(teacher.scores(textOf({kB, kC}), c.candidates), c.scores);
  }
}

TEST_F(NativeContextualTeacherTest, ReadsOnlyTheEndOfTheContextThatLeavesRoomForTheCandidates) {
  const fs::path path = validFolder("context", randomModel());
  Teacher teacher(path);
  ModelPtr direct(vexo_lm_load((path / Teacher::kModelFile).c_str()));
  ASSERT_TRUE(direct);

  const struct {
    std::size_t contextLength;
    std::vector<std::size_t> candidateLengths;
    std::size_t used;
  } cases[] = {
      {0, {2, 2}, 0},    {30, {2, 2}, 30},   {100, {2, 2}, 64}, {70, {15}, 64},      {63, {16}, 63},
      {64, {16}, 48},    {100, {20, 3}, 48}, {59, {20, 3}, 59}, {60, {3, 20}, 48},   {47, {32, 1}, 47},
      {48, {32, 1}, 32}, {100, {32}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("context " + std::to_string(c.contextLength) + ", longest candidate " +
                 std::to_string(*std::max_element(c.candidateLengths.begin(), c.candidateLengths.end())));
    // Distinct characters, one of them without an id.
    std::vector<int32_t> contextIds;
    std::string context;
    for (std::size_t i = 0; i < c.contextLength; ++i) {
      const bool unknown = i + 3 == c.contextLength;
      contextIds.push_back(unknown ? Teacher::kUnknownId : static_cast<int32_t>(100 + i));
      if (unknown)
        context += "x";
      else
        text::appendUtf8(context, scalarOf(contextIds.back()));
    }
    std::vector<std::string> candidates;
    std::size_t stride = 0;
    for (std::size_t length : c.candidateLengths) stride = std::max(stride, length);
    std::vector<int32_t> slots(c.candidateLengths.size() * stride, Teacher::kPadId), lengths;
    for (std::size_t k = 0; k < c.candidateLengths.size(); ++k) {
      std::string text;
      for (std::size_t i = 0; i < c.candidateLengths[k]; ++i) {
        slots[k * stride + i] = static_cast<int32_t>(1000 + 40 * k + i);
        text::appendUtf8(text, scalarOf(slots[k * stride + i]));
      }
      candidates.push_back(text);
      lengths.push_back(static_cast<int32_t>(c.candidateLengths[k]));
    }
    // What the model says after [start] and the last `used` context ids.
    const auto expected = [&](std::size_t used) {
      std::vector<int32_t> ids{Teacher::kStartId};
      ids.insert(ids.end(), contextIds.end() - static_cast<std::ptrdiff_t>(used), contextIds.end());
      std::vector<float> scores(lengths.size());
      EXPECT_EQ(vexo_lm_score_nocancel(direct.get(), ids.data(), ids.size(), slots.data(), lengths.data(),
                                       lengths.size(), stride, scores.data()),
                1);
      return scores;
    };
    const std::vector<float> want = expected(c.used);
    // The model does see the oldest character used: one fewer scores differently.
    if (c.used > 0) {
      ASSERT_NE(expected(c.used - 1), want);
    }
    EXPECT_EQ(teacher.scores(context, candidates), want);
  }
}

// ---- Promotion --------------------------------------------------------------

TEST_F(NativeContextualTeacherTest, ImpossibleOfferListsGetNoAnswerWithoutAskingTheModel) {
  Teacher teacher(validFolder("offers", riggedModel(kBiases)));
  const std::string a = textOf({kA}), e = textOf({kE});
  std::vector<Teacher::Offer> nine{{0, a}};
  for (int rank = 1; rank < 9; ++rank) nine.push_back({rank, e});
  const struct {
    const char* what;
    std::vector<Teacher::Offer> offers;
  } cases[] = {
      {"no offer", {}},
      {"one offer", {{0, a}}},
      {"nine offers", nine},
      {"first offer not at rank 0", {{1, a}, {2, e}}},
      {"a later offer at rank 0", {{0, a}, {0, e}}},
      {"a later offer at a negative rank", {{0, a}, {-1, e}}},
      {"titles of different lengths", {{0, a}, {1, textOf({kE, kE})}}},
      {"same bytes, different lengths", {{0, a}, {1, "abc"}}},
      {"empty titles", {{0, ""}, {1, ""}}},
      {"33-character titles", {{0, repeated(kA, 33)}, {1, repeated(kE, 33)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(teacher.bestIndex(textOf({kB}), c.offers), std::nullopt);
  }
  EXPECT_FALSE(teacher.isLoaded());
}

TEST_F(NativeContextualTeacherTest, PromotesALaterOfferOnlyWhenItBeatsTheFirstByTheMargin) {
  Teacher teacher(validFolder("promote", riggedModel(kBiases)));
  const auto t = [](int32_t id) { return textOf({id}); };
  std::vector<Teacher::Offer> eight{{0, t(kA)}};
  for (int rank = 1; rank < 7; ++rank) eight.push_back({rank, t(kA)});
  eight.push_back({7, t(kE)});  // 4.0 - 0.65 ln 8 = 2.648
  const struct {
    const char* what;
    std::vector<Teacher::Offer> offers;
    std::optional<int> promoted;
  } cases[] = {
      // 2.0 - 0.65 ln 2 = 1.549: only 0.549 better than 1.0.
      {"below the margin", {{0, t(kA)}, {1, t(kB)}}, std::nullopt},
      // 2.2 - 0.65 ln 2 = 1.749: 0.749 better.
      {"above the margin", {{0, t(kA)}, {1, t(kC)}}, 1},
      // 2.3 - 0.65 ln 6 = 1.135 by its rank (1.849 were its index used).
      {"the penalty follows the page rank", {{0, t(kA)}, {5, t(kF)}}, std::nullopt},
      {"the rank is returned, not the index", {{0, t(kA)}, {3, t(kB)}, {6, t(kE)}}, 6},
      // 3.2 - 0.65 ln 5 = 2.154 loses to 2.9 - 0.65 ln 2 = 2.449.
      {"the best adjusted score, not the best score", {{0, t(kA)}, {4, t(kG)}, {1, t(kH)}}, 1},
      {"the first reads best", {{0, t(kE)}, {1, t(kC)}}, std::nullopt},
      {"eight offers", eight, 7},
      // Means over the characters: (1.0 + 4.0) / 2 = 2.5.
      {"two-character titles", {{0, textOf({kA, kA})}, {1, textOf({kA, kE})}}, 1},
      {"32-character titles", {{0, repeated(kA, 32)}, {2, repeated(kE, 32)}}, 2},
      // At this size the rank penalties vanish in rounding: a tie.
      {"ties keep the earlier offer", {{0, t(kA)}, {5, t(kHuge1)}, {2, t(kHuge2)}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(teacher.bestIndex(textOf({kB, kC}), c.offers), c.promoted);
  }
}

}  // namespace
}  // namespace vexo

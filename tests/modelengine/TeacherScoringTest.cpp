// Teacher scoring: the batched prefix-tree pass against a plain per-candidate
// forward pass, the context caches (observed through the cancel callback,
// which is polled once per layer of every pass that runs), cancellation and
// the limits of a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ModelWriter.h"
#include "ReferenceTeacher.h"
#include "kit/TempDir.h"
#include "vexo_modelengine.h"

namespace vexo::test {
namespace {

namespace mw = vexo::modelwriter;

struct ModelDeleter {
  void operator()(VexoTeacherModel* m) const { vexo_lm_free(m); }
};
using ModelPtr = std::unique_ptr<VexoTeacherModel, ModelDeleter>;

constexpr int32_t kLayers = 2;
constexpr uint32_t kVocab = 40;

mw::TeacherShape shape(bool fourBit) {
  mw::TeacherShape s;
  s.fourBit = fourBit;
  s.bits = fourBit ? 4 : 8;
  s.layers = kLayers;
  s.dim = 128;  // two query heads sharing one key/value head
  s.kvDim = 64;
  s.ffnDim = 96;
  s.vocab = kVocab;
  return s;
}

// Counts polls and answers "cancel" on poll number `cancelAt` (1-based; 0
// never cancels).
struct Poller {
  int calls = 0;
  int cancelAt = 0;
  static int32_t poll(uintptr_t arg) {
    auto* p = reinterpret_cast<Poller*>(arg);
    return ++p->calls == p->cancelAt ? 1 : 0;
  }
  uintptr_t arg() { return reinterpret_cast<uintptr_t>(this); }
};

// A batch of candidates in slots of `stride` ids.
struct Batch {
  std::vector<int32_t> ids, lengths;
  size_t stride;
  Batch(const std::vector<std::vector<int32_t>>& candidates, size_t slot) : stride(slot) {
    for (const auto& c : candidates) {
      std::vector<int32_t> padded = c;
      padded.resize(stride, 0);
      ids.insert(ids.end(), padded.begin(), padded.end());
      lengths.push_back(static_cast<int32_t>(c.size()));
    }
  }
  size_t count() const { return lengths.size(); }
};

class TeacherScoringTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { model_ = load(GetParam()); }

  ModelPtr load(bool fourBit) {
    const std::string path = (dir_ / "ContextTeacher.bin").string();
    mw::writeFile(path, mw::writeTeacher(shape(fourBit), 11));
    return ModelPtr(vexo_lm_load(path.c_str()));
  }
  const VexoLmModel& lm() const { return *static_cast<const VexoLmModel*>(model_->model); }

  // Scores with a counting callback; returns the result, fills scores and
  // the number of polls.
  int32_t score(VexoTeacherModel* model, const std::vector<int32_t>& context, const Batch& b,
                std::vector<float>& scores, Poller& poller) {
    scores.assign(b.count(), -12345.0f);
    return vexo_lm_score(model, context.data(), context.size(), b.ids.data(), b.lengths.data(), b.count(),
                         b.stride, scores.data(), &Poller::poll, poller.arg());
  }
  std::vector<float> scoreOk(const std::vector<int32_t>& context, const Batch& b, int* polls = nullptr) {
    std::vector<float> scores;
    Poller poller;
    EXPECT_EQ(score(model_.get(), context, b, scores, poller), 1);
    if (polls != nullptr) *polls = poller.calls;
    return scores;
  }

  TempDir dir_;
  ModelPtr model_;
};

void expectNear(double actual, double reference) {
  EXPECT_NEAR(actual, reference, 2e-4 * std::max(1.0, std::fabs(reference)));
}

const std::vector<int32_t> kContext = {2, 17, 5};
// Shared prefixes, a duplicate, one-token candidates and the longest slot.
const std::vector<std::vector<int32_t>> kCandidates = {
    {7, 8, 9}, {7, 8, 30}, {7, 8, 9}, {4}, {7}, {39, 0, 1, 2, 3, 38}, {7, 12}, {0},
};

TEST_P(TeacherScoringTest, BatchEqualsPlainForwardPassPerCandidate) {
  ASSERT_TRUE(model_);
  const ReferenceTeacher reference(lm());
  for (const auto& context : {kContext, std::vector<int32_t>{2}}) {
    const Batch b(kCandidates, 8);
    const auto means = scoreOk(context, b);
    std::vector<VexoContextTeacherStats> stats(b.count());
    ASSERT_EQ(vexo_lm_score_candidates(model_.get(), context.data(), context.size(), b.ids.data(),
                                       b.lengths.data(), b.count(), b.stride, stats.data()),
              1);
    for (size_t i = 0; i < kCandidates.size(); ++i) {
      SCOPED_TRACE("context " + std::to_string(context.size()) + ", candidate " + std::to_string(i));
      std::vector<int32_t> sequence = context;
      sequence.insert(sequence.end(), kCandidates[i].begin(), kCandidates[i].end());
      const auto tokens = reference.tokenScores(sequence, context.size());
      double sum = 0;
      for (double t : tokens) sum += t;
      expectNear(means[i], sum / tokens.size());
      auto sorted = tokens;
      std::sort(sorted.begin(), sorted.end());
      expectNear(stats[i].avg, sum / tokens.size());
      expectNear(stats[i].sum, sum);
      expectNear(stats[i].min_tok, sorted[0]);
      expectNear(stats[i].second_min_tok, sorted[std::min<size_t>(1, sorted.size() - 1)]);
      expectNear(stats[i].first_tok, tokens.front());
      expectNear(stats[i].last_tok, tokens.back());

      std::vector<float> single(kCandidates[i].size());
      Poller poller;
      ASSERT_EQ(vexo_lm_token_scores(model_.get(), context.data(), context.size(), kCandidates[i].data(),
                                     kCandidates[i].size(), single.data(), &Poller::poll, poller.arg()),
                1);
      for (size_t k = 0; k < single.size(); ++k) expectNear(single[k], tokens[k]);
    }
    // A duplicate goes through the same nodes: exactly the same score.
    EXPECT_EQ(means[0], means[2]);
  }
}

TEST_P(TeacherScoringTest, OneTokenStatsRepeatTheMinimum) {
  ASSERT_TRUE(model_);
  const Batch b({{3}, {9, 9, 9, 9}}, 4);
  std::vector<VexoContextTeacherStats> stats(2);
  ASSERT_EQ(vexo_lm_score_candidates(model_.get(), kContext.data(), kContext.size(), b.ids.data(),
                                     b.lengths.data(), 2, 4, stats.data()),
            1);
  EXPECT_EQ(stats[0].second_min_tok, stats[0].min_tok);
  EXPECT_EQ(stats[0].first_tok, stats[0].last_tok);
  EXPECT_EQ(stats[0].avg, stats[0].sum);
  EXPECT_LE(stats[1].min_tok, stats[1].second_min_tok);
}

TEST_P(TeacherScoringTest, ContextCachesSkipTheContextPass) {
  ASSERT_TRUE(model_);
  const Batch withNodes({{7, 8}, {7, 9}}, 2);
  const Batch oneTokenEach({{7}, {9}}, 1);
  const int entryAndExit = 2, pass = kLayers;
  int polls = 0;
  const auto first = scoreOk(kContext, withNodes, &polls);
  EXPECT_EQ(polls, entryAndExit + 2 * pass);  // context and candidates
  EXPECT_EQ(scoreOk(kContext, withNodes, &polls), first);
  EXPECT_EQ(polls, entryAndExit + pass);  // candidates only
  // No nodes and a cached context: no pass at all.
  scoreOk(kContext, oneTokenEach, &polls);
  EXPECT_EQ(polls, entryAndExit);

  // One token and a longer context live in separate caches.
  const auto one = scoreOk({2}, withNodes, &polls);
  EXPECT_EQ(polls, entryAndExit + 2 * pass);
  EXPECT_EQ(scoreOk(kContext, withNodes, &polls), first);
  EXPECT_EQ(polls, entryAndExit + pass);
  EXPECT_EQ(scoreOk({2}, withNodes, &polls), one);
  EXPECT_EQ(polls, entryAndExit + pass);

  // Any other context is computed anew: one changed id, one more token.
  const struct {
    const char* what;
    std::vector<int32_t> context;
  } changed[] = {{"changed id", {2, 17, 6}}, {"extended", {2, 17, 5, 11}}, {"shortened", {2, 17}}, {"other token", {3}}};
  for (const auto& c : changed) {
    SCOPED_TRACE(c.what);
    scoreOk(c.context, withNodes, &polls);
    EXPECT_EQ(polls, entryAndExit + 2 * pass);
    scoreOk(c.context, withNodes, &polls);
    EXPECT_EQ(polls, entryAndExit + pass);
  }
}

TEST_P(TeacherScoringTest, CancelAtEveryPollFailsAndLeavesTheCachesConsistent) {
  ASSERT_TRUE(model_);
  const Batch b({{7, 8, 9}, {7, 8, 1}, {4}}, 3);
  for (const auto& context : {kContext, std::vector<int32_t>{2}}) {
    ModelPtr fresh = load(GetParam());
    std::vector<float> expected;
    Poller counting;
    ASSERT_EQ(score(fresh.get(), context, b, expected, counting), 1);
    const int total = counting.calls;
    ASSERT_EQ(total, 2 + 2 * kLayers);
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE("context " + std::to_string(context.size()) + ", cancel at poll " + std::to_string(k));
      ModelPtr model = load(GetParam());
      std::vector<float> scores;
      Poller cancelling;
      cancelling.cancelAt = k;
      EXPECT_EQ(score(model.get(), context, b, scores, cancelling), 0);
      EXPECT_EQ(cancelling.calls, k);  // the first cancel ends the call
      for (float s : scores) EXPECT_EQ(s, -12345.0f);
      // A context pass cut short leaves its cache empty; a finished one is kept.
      const bool contextDone = k > 1 + kLayers;
      Poller again;
      EXPECT_EQ(score(model.get(), context, b, scores, again), 1);
      EXPECT_EQ(again.calls, contextDone ? 2 + kLayers : total);
      EXPECT_EQ(scores, expected);
    }
  }
}

TEST_P(TeacherScoringTest, RefusesBatchesOutsideTheLimits) {
  ASSERT_TRUE(model_);
  const int32_t V = static_cast<int32_t>(kVocab);
  struct Case {
    const char* what;
    std::vector<int32_t> context;
    std::vector<std::vector<int32_t>> candidates;
    size_t stride;
    bool accepted;
  };
  std::vector<std::vector<int32_t>> thirtyTwo(32, {1, 2}), thirtyThree(33, {1, 2});
  // 32 candidates of 32 tokens, each with its own first token: 32 x 31 nodes.
  std::vector<std::vector<int32_t>> tooManyNodes, justEnoughNodes;
  for (int32_t i = 0; i < 32; ++i) tooManyNodes.push_back(std::vector<int32_t>(32, i));
  for (int32_t i = 0; i < 8; ++i) justEnoughNodes.push_back(std::vector<int32_t>(32, i));  // 248 nodes
  const Case cases[] = {
      {"plain", {1}, {{1, 2}}, 2, true},
      {"empty context", {}, {{1}}, 1, false},
      {"context of 65", std::vector<int32_t>(65, 3), {{1}}, 1, true},
      {"context of 66", std::vector<int32_t>(66, 3), {{1}}, 1, false},
      {"32 candidates", {1}, thirtyTwo, 2, true},
      {"33 candidates", {1}, thirtyThree, 2, false},
      {"stride 32", {1}, {std::vector<int32_t>(32, 4)}, 32, true},
      {"stride 33", {1}, {std::vector<int32_t>(33, 4)}, 33, false},
      {"length 0", {1}, {{}}, 2, false},
      {"candidate id V", {1}, {{1, V}}, 2, false},
      {"candidate id V - 1", {1}, {{1, V - 1}}, 2, true},
      {"negative candidate id", {1}, {{-1}}, 2, false},
      {"context id V", {1, V}, {{1}}, 1, false},
      {"negative context id", {-1}, {{1}}, 1, false},
      {"more than 256 nodes", {1}, tooManyNodes, 32, false},
      {"248 nodes", {1}, justEnoughNodes, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Batch b(c.candidates, c.stride);
    std::vector<float> scores;
    Poller poller;
    EXPECT_EQ(score(model_.get(), c.context, b, scores, poller), c.accepted ? 1 : 0);
    if (!c.accepted) {
      for (float s : scores) EXPECT_EQ(s, -12345.0f);
    }
  }
  // A length beyond its slot, and null arrays or handle.
  const Batch b({{1, 2}}, 2);
  const int32_t tooLong = 3;
  float out = -1.0f;
  VexoContextTeacherStats stats{};
  EXPECT_EQ(vexo_lm_score_nocancel(model_.get(), kContext.data(), 3, b.ids.data(), &tooLong, 1, 2, &out), 0);
  EXPECT_EQ(vexo_lm_score_nocancel(nullptr, kContext.data(), 3, b.ids.data(), b.lengths.data(), 1, 2, &out), 0);
  EXPECT_EQ(vexo_lm_score_nocancel(model_.get(), nullptr, 3, b.ids.data(), b.lengths.data(), 1, 2, &out), 0);
  EXPECT_EQ(vexo_lm_score_nocancel(model_.get(), kContext.data(), 3, nullptr, b.lengths.data(), 1, 2, &out), 0);
  EXPECT_EQ(vexo_lm_score_nocancel(model_.get(), kContext.data(), 3, b.ids.data(), nullptr, 1, 2, &out), 0);
  EXPECT_EQ(vexo_lm_score_nocancel(model_.get(), kContext.data(), 3, b.ids.data(), b.lengths.data(), 1, 2, nullptr), 0);
  EXPECT_EQ(vexo_lm_score_candidates(model_.get(), kContext.data(), 3, b.ids.data(), b.lengths.data(), 1, 2, nullptr), 0);
  EXPECT_EQ(out, -1.0f);
  EXPECT_EQ(vexo_lm_score_candidates(model_.get(), kContext.data(), 3, b.ids.data(), b.lengths.data(), 1, 2, &stats), 1);
  EXPECT_EQ(vexo_lm_score_nocancel(model_.get(), kContext.data(), 3, b.ids.data(), b.lengths.data(), 1, 2, &out), 1);
  EXPECT_EQ(out, stats.avg);

  // Token scores: 1..32 tokens.
  std::vector<int32_t> tokens(33, 5);
  std::vector<float> scores(33, -1.0f);
  EXPECT_EQ(vexo_lm_token_scores(model_.get(), kContext.data(), 3, tokens.data(), 0, scores.data(), nullptr, 0), 0);
  EXPECT_EQ(vexo_lm_token_scores(model_.get(), kContext.data(), 3, tokens.data(), 33, scores.data(), nullptr, 0), 0);
  EXPECT_EQ(scores[0], -1.0f);
  EXPECT_EQ(vexo_lm_token_scores(model_.get(), kContext.data(), 3, tokens.data(), 32, scores.data(), nullptr, 0), 1);
  EXPECT_EQ(scores[32], -1.0f);
}

TEST_P(TeacherScoringTest, CancelOnEntryTouchesNothing) {
  ASSERT_TRUE(model_);
  const Batch b({{7, 8}}, 2);
  std::vector<float> scores;
  Poller cancelling;
  cancelling.cancelAt = 1;
  // Even a batch that breaks the limits is cancelled before it is checked.
  EXPECT_EQ(score(model_.get(), {}, b, scores, cancelling), 0);
  EXPECT_EQ(cancelling.calls, 1);
  int polls = 0;
  scoreOk(kContext, b, &polls);
  EXPECT_EQ(polls, 2 + 2 * kLayers);
}

INSTANTIATE_TEST_SUITE_P(Widths, TeacherScoringTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FourBit" : "EightBit"; });

// A legacy file whose floats (random bytes in the writer) are made sane:
// unit-ish norm gains, small biases and weight scales that keep activations
// near 1.
mw::Bytes legacyFile(uint32_t bits, uint32_t seed) {
  const bool eight = bits == 8;
  mw::Bytes b = mw::writeLegacyTeacher(bits, eight ? mw::kLegacyLength8 : mw::kLegacyLength4, seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> small(-0.1f, 0.1f), gain(0.8f, 1.2f);
  auto floats = [&](size_t at, size_t count, auto& dist) {
    for (size_t i = 0; i < count; ++i) mw::patchF32(b, at + 4 * i, dist(rng));
    return at + 4 * count;
  };
  auto matrix = [&](size_t at, size_t rows, size_t cols) {
    at = floats(at, rows, small);
    const float scale = 0.018f / std::sqrt(static_cast<float>(cols));
    if (eight) {
      mw::patchF32(b, at, scale);
      mw::patchF32(b, at + 4, 128.0f);
      return at + 8 + rows * cols;
    }
    const uint16_t half = mw::toHalf(4 * scale);
    for (size_t g = 0; g < rows * cols / 32; ++g) std::memcpy(&b[at + 2 * g], &half, 2);
    return at + 2 * (rows * cols / 32) + rows * cols / 2;
  };
  size_t at = floats(3211292, 256, small);
  for (int layer = 0; layer < 6; ++layer) {
    for (int v = 0; v < 2; ++v) {
      at = floats(at, 256, gain);
      at = floats(at, 256, small);
    }
    at = matrix(at, 768, 256);
    at = matrix(at, 256, 256);
    at = matrix(at, 1024, 256);
    at = matrix(at, 256, 1024);
  }
  at = floats(at, 256, gain);
  floats(at, 256, small);
  return b;
}

class LegacyScoringTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LegacyScoringTest, BatchEqualsPlainForwardPassAndKeepsItsLimits) {
  TempDir dir;
  const std::string path = (dir / "ContextTeacher.bin").string();
  mw::writeFile(path, legacyFile(GetParam(), 5));
  ModelPtr model(vexo_lm_load(path.c_str()));
  ASSERT_TRUE(model);
  ASSERT_EQ(model->kind, VEXO_TEACHER_KIND_LEGACY);
  const ReferenceLegacyTeacher reference(*static_cast<const VexoLmLegacyModel*>(model->model));
  const bool eightBit = GetParam() == 8;
  const std::vector<std::vector<int32_t>> candidates = {{700, 12287, 3}, {700, 12287, 9}, {700, 12287, 3}, {5}, {12000, 1}};
  for (const auto& context : {std::vector<int32_t>{2, 4000, 31}, std::vector<int32_t>{2}}) {
    const Batch b(candidates, 4);
    std::vector<float> means(b.count());
    Poller poller;
    ASSERT_EQ(vexo_lm_score(model.get(), context.data(), context.size(), b.ids.data(), b.lengths.data(), b.count(),
                            b.stride, means.data(), &Poller::poll, poller.arg()),
              1);
    EXPECT_EQ(poller.calls, 2 + 2 * 6);
    for (size_t i = 0; i < candidates.size(); ++i) {
      SCOPED_TRACE("candidate " + std::to_string(i));
      std::vector<int32_t> sequence = context;
      sequence.insert(sequence.end(), candidates[i].begin(), candidates[i].end());
      if (eightBit) {
        // The 8-bit multiply rounds activations over a whole pass, so one
        // candidate at a time is compared with a reference that rounds alike.
        const auto tokens = reference.tokenScores(sequence, context.size(), true);
        std::vector<float> single(tokens.size());
        ASSERT_EQ(vexo_lm_token_scores(model.get(), context.data(), context.size(), candidates[i].data(),
                                       candidates[i].size(), single.data(), nullptr, 0),
                  1);
        for (size_t k = 0; k < tokens.size(); ++k) expectNear(single[k], tokens[k]);
      } else {
        const auto tokens = reference.tokenScores(sequence, context.size());
        double sum = 0;
        for (double t : tokens) sum += t;
        expectNear(means[i], sum / tokens.size());
      }
    }
    EXPECT_EQ(means[0], means[2]);
    // Same context again: the context pass is skipped.
    Poller again;
    std::vector<float> repeat(b.count());
    ASSERT_EQ(vexo_lm_score(model.get(), context.data(), context.size(), b.ids.data(), b.lengths.data(), b.count(),
                            b.stride, repeat.data(), &Poller::poll, again.arg()),
              1);
    EXPECT_EQ(again.calls, 2 + 6);
    EXPECT_EQ(repeat, means);
  }
  // Eight candidates at most; ids up to 12287.
  std::vector<float> out(9, -1.0f);
  const std::vector<int32_t> context = {2};
  const Batch eight(std::vector<std::vector<int32_t>>(8, {1}), 1), nine(std::vector<std::vector<int32_t>>(9, {1}), 1);
  const Batch badId({{12288}}, 1);
  EXPECT_EQ(vexo_lm_score_nocancel(model.get(), context.data(), 1, eight.ids.data(), eight.lengths.data(), 8, 1, out.data()), 1);
  EXPECT_EQ(vexo_lm_score_nocancel(model.get(), context.data(), 1, nine.ids.data(), nine.lengths.data(), 9, 1, out.data()), 0);
  EXPECT_EQ(vexo_lm_score_nocancel(model.get(), context.data(), 1, badId.ids.data(), badId.lengths.data(), 1, 1, out.data()), 0);
  EXPECT_EQ(out[8], -1.0f);
}

INSTANTIATE_TEST_SUITE_P(Widths, LegacyScoringTest, ::testing::Values(8u, 4u),
                         [](const auto& info) { return info.param == 8 ? "EightBit" : "FourBit"; });

}  // namespace
}  // namespace vexo::test

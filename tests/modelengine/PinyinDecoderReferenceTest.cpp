// The decoder's numbers against a plain double-precision forward pass: one
// decoder step against the whole sequence recomputed, and the search's
// results against every way the lexicon can spell the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "PinyinTestFiles.h"
#include "ReferencePinyinDecoder.h"

namespace vexo::test {
namespace {

constexpr int32_t kEnd = VEXO_P2H_END_OF_SENTENCE_ID;

// Source ids as the decoder builds them: mode token, keys, end of keys.
std::vector<int32_t> sourceIds(int32_t modeToken, const std::string& keys) {
  std::vector<int32_t> ids{modeToken};
  for (char k : keys) ids.push_back(k >= '2' && k <= '9' ? 30 + (k - '2') : 4 + (std::tolower(k) - 'a'));
  ids.push_back(38);
  return ids;
}

struct ModelCase {
  const char* name;
  mw::DecoderShape shape;
};

mw::DecoderShape smallShape(bool fourBit) {
  mw::DecoderShape s;
  s.fourBit = fourBit;
  s.bits = fourBit ? 4 : 8;
  s.encoderLayers = 2;
  s.decoderLayers = 2;
  s.dim = 128;  // two query heads per key/value head
  s.kvDim = 64;
  s.ffnDim = 96;
  s.theta = 500.0f;
  return s;
}

class PinyinReferenceTest : public ::testing::TestWithParam<bool> {
 protected:
  // The model with the end id's bias lowered by `endShift`.
  DecoderPtr model(float endShift = 0.0f) {
    mw::DecoderOffsets at;
    mw::Bytes bytes = mw::writeDecoder(smallShape(GetParam()), 31, &at);
    if (endShift != 0.0f) setBias(bytes, at, kEnd, endShift);
    return files_.decoder(bytes);
  }
  PinyinFiles files_;
};

TEST_P(PinyinReferenceTest, StepLogitsEqualTheWholeSequenceRecomputed) {
  DecoderPtr d = model();
  ASSERT_NE(d, nullptr);
  std::vector<float> logits(static_cast<size_t>(d->target_vocab));
  EXPECT_EQ(vexo_p2h_step(d.get(), 1, 0, 0, 5, 0, logits.data()), 0) << "no encoder pass yet";

  const std::string keys = "nihao";
  const std::vector<int32_t> prefix = {2, 500, VEXO_P2H_SEPARATOR_ID};
  VexoDecodeResult results[4];
  // Any decode leaves the source and the prefix in slot 0 behind.
  vexo_p2h_decode(d.get(), nullptr, 4, keys.data(), keys.size(), prefix.data(), prefix.size(), 4, 0, results, 4,
                  nullptr, 0);
  ASSERT_EQ(d->source_length, 7);
  const ReferencePinyinDecoder reference(*d);
  const std::vector<int32_t> source = sourceIds(40, keys);

  // Slot 1 continues slot 0's prefix, slot 2 continues slot 1, and slot 0
  // continues itself (no copy).
  const struct {
    int32_t slot, parent, id;
    std::vector<int32_t> sequence;
  } steps[] = {
      {1, 0, 700, {2, 500, VEXO_P2H_SEPARATOR_ID, 700}},
      {2, 1, 800, {2, 500, VEXO_P2H_SEPARATOR_ID, 700, 800}},
      {0, 0, 900, {2, 500, VEXO_P2H_SEPARATOR_ID, 900}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    const auto position = static_cast<int32_t>(s.sequence.size()) - 1;
    // The second run rewrites the same position with the same values.
    for (int32_t logSoftmax : {0, 1}) {
      ASSERT_EQ(vexo_p2h_step(d.get(), s.slot, s.parent, position, s.id, logSoftmax, logits.data()), 1);
      auto want = reference.logits(source, s.sequence).back();
      if (logSoftmax) want = ReferencePinyinDecoder::logSoftmax(want);
      double worst = 0;
      for (size_t t = 0; t < want.size(); ++t) worst = std::max(worst, std::fabs(want[t] - logits[t]));
      EXPECT_LT(worst, 2e-3) << "log-softmax " << logSoftmax;
    }
  }
}

TEST_P(PinyinReferenceTest, StepRefusesValuesOutOfRange) {
  DecoderPtr d = model();
  ASSERT_NE(d, nullptr);
  const int32_t prefix = 2;
  VexoDecodeResult result;
  vexo_p2h_decode(d.get(), nullptr, 4, "ab", 2, &prefix, 1, 1, 0, &result, 1, nullptr, 0);
  std::vector<float> logits(static_cast<size_t>(d->target_vocab), 42.0f);
  const struct {
    int32_t slot, parent, position, id;
  } bad[] = {{8, 0, 1, 5}, {-1, 0, 1, 5}, {1, 0, 64, 5}, {1, 0, -1, 5}, {1, 0, 1, -1}, {1, 0, 1, 12290}};
  for (const auto& b : bad) EXPECT_EQ(vexo_p2h_step(d.get(), b.slot, b.parent, b.position, b.id, 0, logits.data()), 0);
  EXPECT_EQ(logits[0], 42.0f);
  EXPECT_EQ(vexo_p2h_step(d.get(), 1, 0, 1, 5, 0, nullptr), 0);
  EXPECT_EQ(vexo_p2h_step(nullptr, 1, 0, 1, 5, 0, logits.data()), 0);
  // A parent outside 0..7 means no copy, not a failure.
  EXPECT_EQ(vexo_p2h_step(d.get(), 1, 8, 1, 5, 0, logits.data()), 1);
  EXPECT_EQ(vexo_p2h_step(d.get(), 1, -1, 63, 5, 0, logits.data()), 1);
}

// One way to spell the keys: the characters and where each span ends.
using Path = std::vector<int32_t>;

// Every lexicon path over keys[at..], appended to `out`.
void enumerate(const std::map<std::string, std::vector<int32_t>>& lexicon, const std::string& keys, size_t at,
               Path& path, std::vector<Path>& out, std::vector<std::set<Path>>& partial) {
  if (at == keys.size()) {
    out.push_back(path);
    return;
  }
  for (size_t span = 1; span <= 6 && at + span <= keys.size(); ++span) {
    const auto found = lexicon.find(keys.substr(at, span));
    if (found == lexicon.end()) continue;
    for (int32_t id : found->second) {
      path.push_back(id);
      if (partial.size() < path.size()) partial.resize(path.size());
      partial[path.size() - 1].insert(path);
      enumerate(lexicon, keys, at + span, path, out, partial);
      path.pop_back();
    }
  }
}

TEST_P(PinyinReferenceTest, SearchFindsEveryLexiconPathWithItsExactScore) {
  // The end id scores far below any character, so no result can stop the
  // search early, and at most four partial paths of any length exist, so
  // the beam of four never drops one: the search must return every path,
  // each with the score the reference gives it.
  DecoderPtr d = model(-100.0f);
  ASSERT_NE(d, nullptr);
  const ReferencePinyinDecoder reference(*d);
  const std::string keys = "abcab";
  const std::vector<int32_t> prefix = {2, 1234};
  std::mt19937 rng(5);
  int checked = 0;
  for (int attempt = 0; attempt < 400 && checked < 4; ++attempt) {
    std::map<std::string, std::vector<int32_t>> lexicon;
    for (size_t from = 0; from < keys.size(); ++from)
      for (size_t span = 1; from + span <= keys.size(); ++span)
        if (rng() % 3 == 0) {
          std::vector<int32_t>& ids = lexicon[keys.substr(from, span)];
          for (int k = 1 + static_cast<int>(rng() % 2); k > 0; --k) ids.push_back(3 + static_cast<int32_t>(rng() % 12000));
        }
    std::vector<Path> paths;
    std::vector<std::set<Path>> partial;
    Path path;
    enumerate(lexicon, keys, 0, path, paths, partial);
    const bool narrow = std::all_of(partial.begin(), partial.end(), [](const auto& s) { return s.size() <= 4; });
    if (paths.size() < 2 || !narrow) continue;
    ++checked;

    mg::LexiconSection section;
    for (const auto& [key, ids] : lexicon) section.push_back({key, ids});
    LexiconPtr x = files_.lexicon(mg::writeLexicon({section, {}, {}}));
    for (int32_t raw : {1, 0}) {
      SCOPED_TRACE(std::to_string(attempt) + (raw ? " raw" : " log-softmax"));
      std::map<Path, double> want;
      for (const Path& p : paths) {
        std::vector<int32_t> sequence = prefix;
        sequence.insert(sequence.end(), p.begin(), p.end());
        const auto rows = reference.logits(sourceIds(1, keys), sequence);
        double score = 0;
        for (size_t k = 0; k <= p.size(); ++k) {
          auto row = rows[prefix.size() - 1 + k];
          if (!raw) row = ReferencePinyinDecoder::logSoftmax(row);
          score += row[k < p.size() ? p[k] : kEnd];
        }
        want[p] = score;
      }
      VexoDecodeResult results[VEXO_P2H_MAX_RESULTS];
      const int32_t n = vexo_p2h_decode(d.get(), x.get(), 0, keys.data(), keys.size(), prefix.data(), prefix.size(), 4,
                                        raw, results, VEXO_P2H_MAX_RESULTS, nullptr, 0);
      ASSERT_EQ(static_cast<size_t>(n), paths.size());
      std::set<Path> seen;
      for (int32_t i = 0; i < n; ++i) {
        const Path got(results[i].ids, results[i].ids + results[i].count);
        ASSERT_TRUE(want.count(got));
        EXPECT_TRUE(seen.insert(got).second);
        EXPECT_NEAR(results[i].score, want[got], 5e-3 * (1 + std::fabs(want[got]) / 100));
        if (i > 0) {
          EXPECT_GE(results[i - 1].score, results[i].score);
        }
      }
    }
  }
  EXPECT_EQ(checked, 4);
}

INSTANTIATE_TEST_SUITE_P(Widths, PinyinReferenceTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Int4" : "Int8"); });

}  // namespace
}  // namespace vexo::test

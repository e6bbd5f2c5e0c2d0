// The ranking network: 54 features per text entry, one hidden layer of 32
// rectified units, one score.
#include <algorithm>
#include <cmath>
#include <limits>

#include "keyrec/KeyRecoveryChooser.h"

namespace vexo::keyrec {
namespace {

// Maxima and means skip NaN, so one bad statistic spoils only its own
// entry's features.
struct Maximum {
  double value = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (v > value) value = v;
  }
};

struct Mean {
  double sum = 0.0;
  size_t count = 0;
  void add(double v) {
    if (std::isnan(v)) return;
    sum += v;
    ++count;
  }
  double value() const { return sum / static_cast<double>(std::max<size_t>(1, count)); }
};

struct Aggregates {
  Maximum avg, minTok, secondMinTok, sum, optionScore, charAverage, optionPerPoint;
  Mean meanAvg, meanOptionScore;
  std::vector<int32_t> rankAvg, rankSum, rankMinTok, rankOptionScore;
};

double perPoint(double value, size_t points) { return value / static_cast<double>(std::max<size_t>(1, points)); }

Aggregates aggregate(const std::vector<TextEntry>& entries) {
  Aggregates a;
  std::vector<double> avg, sum, minTok, option;
  for (const TextEntry& e : entries) {
    a.avg.add(e.stats.avg);
    a.minTok.add(e.stats.min_tok);
    a.secondMinTok.add(e.stats.second_min_tok);
    a.sum.add(e.stats.sum);
    a.optionScore.add(e.optionScore);
    a.charAverage.add(e.charAverage);
    a.optionPerPoint.add(perPoint(e.optionScore, e.points.size()));
    a.meanAvg.add(e.stats.avg);
    a.meanOptionScore.add(e.optionScore);
    avg.push_back(e.stats.avg);
    sum.push_back(e.stats.sum);
    minTok.push_back(e.stats.min_tok);
    option.push_back(e.optionScore);
  }
  a.rankAvg = rankPositions(avg);
  a.rankSum = rankPositions(sum);
  a.rankMinTok = rankPositions(minTok);
  a.rankOptionScore = rankPositions(option);
  return a;
}

void fillFeatures(const ChoiceFrame& frame, const Aggregates& a, size_t index, size_t count, TextEntry* e) {
  const VexoContextTeacherStats& s = e->stats;
  const VexoContextTeacherStats& ctx = frame.contextStats;
  const size_t n = e->points.size(), c = frame.current.size();
  const double longest = static_cast<double>(std::max<size_t>({1, n, c}));
  const double rankScale = static_cast<double>(std::max<size_t>(2, count) - 1);
  const TextOverlap o = textOverlap(frame.current, e->points);
  const KeyDistance kd = keyDistance(frame.typed, e->code);
  const int32_t k = e->kind;
  const double avgGap = double{s.avg} - a.avg.value;
  const bool fuzzyTwin = !frame.alternative && e->code != frame.typed &&
                         pinyinFuzzyNormalize(e->code) == pinyinFuzzyNormalize(frame.typed);
  const double f[kRankingFeatures] = {
      s.avg,
      s.min_tok,
      s.second_min_tok,
      avgGap,
      double{s.min_tok} - a.minTok.value,
      double{s.sum} - a.sum.value,
      s.first_tok,
      s.last_tok,
      perPoint(e->unknownTokens, n),
      e->optionScore - a.optionScore.value,
      perPoint(e->optionScore, n),
      perPoint(e->optionScore, n) - a.optionPerPoint.value,
      e->charAverage,
      e->charAverage - a.charAverage.value,
      static_cast<double>(e->listPosition),
      static_cast<double>(e->shortlistIndex),
      static_cast<double>(e->codes.size()),
      featureFlag(e->candidateIndex < kAbsentCandidate),
      featureFlag(k == 0),
      featureFlag(k == 1),
      featureFlag(k == 2),
      featureFlag(k == 3),
      featureFlag(k == 4),
      featureFlag(k == 5),
      featureFlag(kd.transposition),
      kd.distance / 25.0,
      static_cast<double>(e->code.size()) - static_cast<double>(frame.typed.size()),
      featureFlag(frame.alternative),
      featureFlag(frame.literalReachable),
      static_cast<double>(n),
      double{s.second_min_tok} - a.secondMinTok.value,
      double{s.avg} - a.meanAvg.value(),
      e->optionScore - a.meanOptionScore.value(),
      a.rankAvg[index] / rankScale,
      a.rankSum[index] / rankScale,
      a.rankMinTok[index] / rankScale,
      a.rankOptionScore[index] / rankScale,
      featureFlag(k == 3 || k == 4) * avgGap,
      featureFlag(k == 5) * avgGap,
      avgGap * (featureFlag(k == 2) - featureFlag(k == 1)),
      o.overlap,
      e->candidateIndex / 9.0,
      double{s.sum} / static_cast<double>(std::max<size_t>(1, frame.typed.size())),
      featureFlag(e->text == frame.currentText),
      static_cast<double>(o.prefix) / longest,
      static_cast<double>(o.suffix) / longest,
      static_cast<double>(o.differing) / longest,
      static_cast<double>(n) - static_cast<double>(c),
      featureFlag(n == c),
      double{s.avg} - ctx.avg,
      double{s.min_tok} - ctx.min_tok,
      (double{s.sum} - ctx.sum) / static_cast<double>(o.differing),
      e->charAverage - frame.currentCharAverage,
      featureFlag(fuzzyTwin),
  };
  for (int32_t i = 0; i < kRankingFeatures; ++i) e->features[i] = static_cast<float>(f[i]);
}

}  // namespace

double rankingScore(const RankingNetwork& network, const float* features) {
  double score = 0.0;
  for (int32_t k = 0; k < kRankingHidden; ++k) {
    double h = network.bias[k];
    for (int32_t i = 0; i < kRankingFeatures; ++i) h += double{network.weight[k][i]} * double{features[i]};
    // A NaN feature must reach the score, not vanish in max(0, NaN).
    if (std::isnan(h)) return h;
    score += double{network.out[k]} * std::max(0.0, h);
  }
  return score;
}

void scoreEntries(const ChoiceFrame& frame, std::vector<TextEntry>* entries) {
  const Aggregates a = aggregate(*entries);
  for (size_t i = 0; i < entries->size(); ++i) {
    TextEntry& e = (*entries)[i];
    fillFeatures(frame, a, i, entries->size(), &e);
    e.rankScore = static_cast<float>(rankingScore(kRankingNetwork, e.features));
  }
}

}  // namespace vexo::keyrec

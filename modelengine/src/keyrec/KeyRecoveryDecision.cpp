// The decision model: whether the best-ranked text should replace what was
// typed, from 60 features of that text against the current one.
#include <algorithm>
#include <cmath>

#include "keyrec/KeyRecoveryChooser.h"

namespace vexo::keyrec {

void decisionFeatures(const ChoiceFrame& frame, const std::vector<TextEntry>& ranked, float* features) {
  const TextEntry& b = ranked[0];
  const VexoContextTeacherStats& bs = b.stats;
  const VexoContextTeacherStats& ctx = frame.contextStats;
  const bool single = ranked.size() == 1;
  const size_t n = b.points.size(), c = frame.current.size();
  const TextOverlap o = textOverlap(frame.current, b.points);
  const double d = static_cast<double>(o.differing);
  const KeyDistance kd = keyDistance(frame.typed, b.code);
  const bool reachable = frame.literalReachable;
  const auto perPoint = [](double v, size_t points) { return v / static_cast<double>(std::max<size_t>(1, points)); };

  double f[kDecisionFeatures] = {};
  f[0] = b.rankScore;
  f[1] = single ? 5.0 : double{b.rankScore} - double{ranked[1].rankScore};
  f[2] = single ? 2.0 : double{bs.avg} - double{ranked[1].stats.avg};
  f[3] = bs.avg;
  f[4] = bs.min_tok;
  f[5] = bs.second_min_tok;
  f[6] = ctx.avg;
  f[7] = ctx.min_tok;
  f[8] = ctx.second_min_tok;
  f[9] = double{bs.avg} - ctx.avg;
  f[10] = double{bs.sum} - ctx.sum;
  f[11] = double{bs.min_tok} - ctx.min_tok;
  f[12] = double{bs.second_min_tok} - ctx.second_min_tok;
  f[13] = f[10] / d;
  f[14] = o.overlap;
  f[15] = d;
  f[16] = reachable ? b.optionScore - frame.literalScore : 0.0;
  f[17] = reachable ? perPoint(b.optionScore, n) - perPoint(frame.literalScore, c) : 0.0;
  f[18] = b.charAverage - frame.currentCharAverage;
  f[19] = static_cast<double>(n) - static_cast<double>(c);
  f[20] = static_cast<double>(b.code.size()) - static_cast<double>(frame.typed.size());
  f[21] = featureFlag(n == c);
  f[22] = featureFlag(n < c);
  f[23] = kd.distance / 25.0;
  f[24] = featureFlag(kd.transposition);
  f[25] = b.listPosition;
  for (int32_t k = 0; k <= 5; ++k) f[26 + k] = featureFlag(b.kind == k);
  f[32] = featureFlag(reachable);
  f[33] = featureFlag(frame.readable);
  f[34] = featureFlag(frame.readableInitials);
  f[35] = featureFlag(frame.currentCjk);
  f[36] = featureFlag(frame.alternative);
  f[37] = static_cast<double>(frame.typed.size());
  f[38] = static_cast<double>(n);
  f[39] = 0.0;
  // Everything below is built from the rounded features, as the model saw them.
  for (int32_t i = 0; i < 40; ++i) features[i] = static_cast<float>(f[i]);
  const auto F = [&](int32_t i) { return double{features[i]}; };
  f[40] = std::max(0.0, -8.5 - F(7));
  f[41] = std::max(0.0, -10.5 - F(7));
  f[42] = std::max(0.0, -5.8 - F(6));
  f[43] = std::max(0.0, F(3) + 6.5);
  f[44] = std::max(0.0, F(4) + 9.0);
  features[40] = static_cast<float>(f[40]);
  f[45] = std::max(0.0, F(9)) * F(40);
  f[46] = F(40) * std::max(0.0, F(11));
  f[47] = F(9) * F(21);
  f[48] = F(13) * F(21);
  f[49] = F(9) * F(14);
  f[50] = F(13) * F(14);
  f[51] = F(33) * F(9);
  f[52] = F(33) * F(11);
  f[53] = F(33) * F(13);
  f[54] = F(33) * F(40);
  f[55] = F(32) * F(17);
  f[56] = std::min(F(1), 5.0) * std::max(0.0, F(9));
  f[57] = featureFlag(o.differing == 1);
  f[58] = featureFlag(o.differing == 2);
  f[59] = featureFlag(o.differing >= n);
  for (int32_t i = 40; i < kDecisionFeatures; ++i) features[i] = static_cast<float>(f[i]);
}

int32_t thresholdIndex(const ChoiceFrame& frame) {
  if (frame.literalReachable) {
    if (!frame.readable) return 2;
    return frame.alternative ? 3 : 4;
  }
  return frame.readableInitials ? 1 : 0;
}

float scoreDecisionFeatures(const DecisionModel& model, const float* features) {
  double trees = kTreeBase;
  for (int32_t t = 0; t < kDecisionTrees; ++t) {
    int32_t node = model.roots[t];
    // Depth is at most 3; the bound keeps a damaged table from looping.
    for (int32_t depth = 0; depth < 8 && model.left[node] >= 0; ++depth) {
      const float x = features[model.feature[node]];
      node = x <= model.threshold[node] ? model.left[node] : model.right[node];  // NaN goes right
    }
    trees += double{kTreeStep} * double{model.leaf[node]};
  }
  double linear = kLinearBias;
  for (int32_t i = 0; i < kDecisionFeatures; ++i) linear += double{model.linear[i]} * double{features[i]};
  return static_cast<float>(0.5 * linear + 0.5 * trees);
}

}  // namespace vexo::keyrec

// The ranking network's weights. Hand-set until trained values replace
// them: two units carry one linear score (relu(x) - relu(-x) = x) of the
// signals that should order readings of the same keys, and a few hinge
// units add penalties that only matter past a point. Unused units are zero.
#include "keyrec/KeyRecoveryChooser.h"

namespace vexo::keyrec {
namespace {

struct Term {
  int32_t feature;
  float weight;
};

// The linear score, by feature index.
constexpr Term kLinear[] = {
    {3, 1.0f},    // teacher average against the best one
    {4, 0.4f},    // worst token against the best worst token
    {30, 0.25f},  // second-worst token likewise
    {9, 0.15f},   // syllable-model score against the best
    {11, 0.3f},   // ... per character
    {13, 0.5f},   // character-model average against the best
    {8, -0.5f},   // share of characters the teacher does not know
    {14, -0.3f},  // later texts of a code are weaker
    {15, -0.1f},  // later shortlisted codes are weaker
    {16, 0.3f},   // several codes reaching one text
    {17, 0.4f},   // already among the input method's candidates
    {23, -0.3f},  // two misspellings
    {25, -0.2f},  // far keys
    {40, 0.2f},   // agrees with the current text at the ends
};

struct Hinge {
  int32_t feature;
  float weight, bias, out;
};

// relu(bias + weight * feature) * out
constexpr Hinge kHinges[] = {
    {4, -1.0f, -3.0f, -0.3f},  // a worst token far below the best worst token
    {49, 1.0f, 0.0f, 0.2f},    // better than the current text
    {49, -1.0f, 0.0f, -0.2f},  // worse than the current text
    {8, 1.0f, -0.2f, -1.0f},   // mostly unknown characters
};

constexpr RankingNetwork build() {
  RankingNetwork n{};
  for (const Term& t : kLinear) {
    n.weight[0][t.feature] = t.weight;
    n.weight[1][t.feature] = -t.weight;
  }
  n.out[0] = 1.0f;
  n.out[1] = -1.0f;
  int32_t unit = 2;
  for (const Hinge& h : kHinges) {
    n.weight[unit][h.feature] = h.weight;
    n.bias[unit] = h.bias;
    n.out[unit] = h.out;
    ++unit;
  }
  return n;
}

}  // namespace

constinit const RankingNetwork kRankingNetwork = build();

}  // namespace vexo::keyrec

// Synthetic decision examples and the hand-set linear weights. An example is
// a plausible situation drawn at random (statistics of the current text and
// of the best candidate, how they differ, what kind of correction it is) and
// scored by a hand-written rule of what should win. Every draw and every
// operation keeps its original order: the committed tables depend on each bit.
#include <algorithm>
#include <cmath>
#include <random>

#include "DecisionModelFit.h"
#include "DecisionModelFitPinned.h"

namespace vexo::modelgen {
namespace {

// Where the chooser puts each decision feature (features 40..59 are derived
// from these, as the chooser derives them).
enum Feature : int {
  kRankScore = 0,           // best entry's ranking score
  kRankScoreMargin = 1,     // over the second entry
  kAvgMargin = 2,           // teacher average over the second entry
  kBestAvg = 3,             // best entry's teacher statistics...
  kBestMinToken = 4,
  kBestSecondMinToken = 5,
  kContextAvg = 6,          // ...and the current text's
  kContextMinToken = 7,
  kContextSecondMinToken = 8,
  kAvgGain = 9,             // best minus current
  kSumGain = 10,
  kMinTokenGain = 11,
  kSecondMinTokenGain = 12,
  kSumGainPerDiffering = 13,
  kOverlap = 14,            // of the two texts
  kDiffering = 15,          // characters that differ
  kOptionOverLiteral = 16,  // option score minus the literal's (0 when unreachable)
  kOptionOverLiteralPerChar = 17,
  kCharAverageGain = 18,
  kLengthChange = 19,       // best text's length minus the current text's
  kCodeLengthChange = 20,   // best code's length minus the typed code's
  kSameLength = 21,
  kShorter = 22,
  kKeyDistance = 23,        // over 25
  kTransposition = 24,
  kListPosition = 25,       // 0..2
  kFirstKind = 26,          // 26..31: one flag per option kind 0..5
  kLiteralReachable = 32,
  kReadable = 33,
  kReadableInitials = 34,
  kCurrentCjk = 35,
  kAlternativeLayout = 36,
  kTypedLength = 37,
  kBestLength = 38,
  kAlwaysZero = 39,
  kContextMinBelow8_5 = 40,  // max(0, -8.5 - context min token)
  kContextAvgBelow5_8 = 42,  // max(0, -5.8 - context average)
};

constexpr int kKinds = 6;
// How often each option kind occurs; kind 5 takes what is left.
constexpr double kKindShare[kKinds] = {0.35, 0.15, 0.15, 0.1, 0.15, 0.1};
constexpr uint64_t kSeed = 20240611;

// mt19937_64 is specified bit for bit by the standard; the distributions
// are written out here because the standard library's are not.
class ExampleRandom {
 public:
  // In [0, 1), from the top 53 bits.
  double unit() { return static_cast<double>(engine_() >> 11) * (1.0 / 9007199254740992.0); }
  double uniform(double low, double high) { return low + (high - low) * unit(); }
  // In [low, high].
  int integer(int low, int high) { return low + static_cast<int>(unit() * (high - low + 1)); }
  // Box-Muller, one value per pair of draws.
  double normal(double mean, double deviation) {
    double u1 = unit();
    const double u2 = unit();
    if (u1 < 1e-12) u1 = 1e-12;
    return mean + deviation * std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::mt19937_64 engine_{kSeed};
};

double flag(bool b) { return b ? 1.0 : 0.0; }

int drawKind(ExampleRandom& random) {
  double x = random.unit();
  for (int k = 0; k < kKinds; ++k) {
    if (x < kKindShare[k]) return k;
    x -= kKindShare[k];
  }
  return kKinds - 1;
}

DecisionExample drawExample(ExampleRandom& random) {
  double f[kDecisionFeatureCount] = {};
  const int entries = random.integer(1, 6);
  const bool single = entries == 1;
  f[kRankScore] = random.uniform(-2, 2);
  f[kRankScoreMargin] = single ? 5.0 : random.uniform(0, 3);
  const double contextAvg = random.uniform(-13, -4);
  const double contextMin = contextAvg - random.uniform(0, 6);
  const double contextSecondMin = contextMin + random.uniform(0, 2);
  const double bestAvg = contextAvg + random.normal(0, 2);
  const double bestMin = bestAvg - random.uniform(0, 6);
  const double bestSecondMin = bestMin + random.uniform(0, 2);
  f[kAvgMargin] = single ? 2.0 : random.normal(0.5, 1);

  // Lengths in characters: usually the best text keeps the current length.
  const int currentLength = random.integer(1, 8);
  const int bestLength = random.unit() < 0.6 ? currentLength : std::max(1, currentLength + random.integer(-2, 2));
  const double bestSum = bestAvg * bestLength;
  const double contextSum = contextAvg * currentLength;
  const int longer = std::max(bestLength, currentLength);
  const int differing = random.integer(1, longer);
  const double overlap = double(longer - differing) / longer;

  const bool reachable = random.unit() < 0.5;
  // A reachable literal is more often readable.
  const bool readable = reachable ? random.unit() < 0.5 : random.unit() < 0.2;
  const bool readableInitials = random.unit() < 0.4;
  const int kind = drawKind(random);
  const int listPosition = random.unit() < 0.6 ? 0 : (random.unit() < 0.6 ? 1 : 2);

  f[kBestAvg] = bestAvg;
  f[kBestMinToken] = bestMin;
  f[kBestSecondMinToken] = bestSecondMin;
  f[kContextAvg] = contextAvg;
  f[kContextMinToken] = contextMin;
  f[kContextSecondMinToken] = contextSecondMin;
  f[kAvgGain] = bestAvg - contextAvg;
  f[kSumGain] = bestSum - contextSum;
  f[kMinTokenGain] = bestMin - contextMin;
  f[kSecondMinTokenGain] = bestSecondMin - contextSecondMin;
  f[kSumGainPerDiffering] = f[kSumGain] / differing;
  f[kOverlap] = overlap;
  f[kDiffering] = differing;
  f[kOptionOverLiteral] = reachable ? random.normal(1, 3) : 0;
  f[kOptionOverLiteralPerChar] = reachable ? random.normal(0.2, 1) : 0;
  f[kCharAverageGain] = random.normal(0, 1.5);
  f[kLengthChange] = bestLength - currentLength;
  // Kinds 1 and 2 drop or add one key; 3 and 4 change several, 5 a few either way.
  f[kCodeLengthChange] = kind == 1                 ? -1
                         : kind == 2               ? 1
                         : (kind == 3 || kind == 4) ? random.integer(2, 6)
                         : kind == 5               ? random.integer(-1, 1)
                                                   : 0;
  // Key distance over 25: a length change costs 20 a key, at most 4 keys.
  f[kKeyDistance] = kind == 0                   ? random.uniform(0, 1.2)
                    : (kind == 1 || kind == 2) ? 0.8
                                               : 0.8 * std::min(4, std::abs(static_cast<int>(f[kCodeLengthChange])) + 1);
  // Some same-length corrections are a swap of two keys, distance 8.
  f[kTransposition] = (kind == 0 && random.unit() < 0.3) ? 1 : 0;
  if (f[kTransposition] != 0) f[kKeyDistance] = 8.0 / 25;
  f[kSameLength] = flag(bestLength == currentLength);
  f[kShorter] = flag(bestLength < currentLength);
  f[kListPosition] = listPosition;
  for (int k = 0; k < kKinds; ++k) f[kFirstKind + k] = flag(kind == k);
  f[kLiteralReachable] = flag(reachable);
  f[kReadable] = flag(readable);
  f[kReadableInitials] = flag(readableInitials);
  f[kCurrentCjk] = flag(random.unit() < 0.85);
  f[kAlternativeLayout] = flag(random.unit() < 0.3);
  f[kTypedLength] = random.integer(3, 20);
  f[kBestLength] = bestLength;
  f[kAlwaysZero] = 0;

  // The derived features read the single-precision values, as in the chooser.
  DecisionExample example;
  auto& o = example.features;
  for (int i = 0; i < 40; ++i) o[i] = static_cast<float>(f[i]);
  const auto F = [&](int i) { return double{o[i]}; };
  o[40] = static_cast<float>(std::max(0.0, -8.5 - F(7)));
  o[41] = static_cast<float>(std::max(0.0, -10.5 - F(7)));
  o[42] = static_cast<float>(std::max(0.0, -5.8 - F(6)));
  o[43] = static_cast<float>(std::max(0.0, F(3) + 6.5));
  o[44] = static_cast<float>(std::max(0.0, F(4) + 9.0));
  o[45] = static_cast<float>(std::max(0.0, F(9)) * F(40));
  o[46] = static_cast<float>(F(40) * std::max(0.0, F(11)));
  o[47] = static_cast<float>(F(9) * F(21));
  o[48] = static_cast<float>(F(13) * F(21));
  o[49] = static_cast<float>(F(9) * F(14));
  o[50] = static_cast<float>(F(13) * F(14));
  o[51] = static_cast<float>(F(33) * F(9));
  o[52] = static_cast<float>(F(33) * F(11));
  o[53] = static_cast<float>(F(33) * F(13));
  o[54] = static_cast<float>(F(33) * F(40));
  o[55] = static_cast<float>(F(32) * F(17));
  o[56] = static_cast<float>(std::min(F(1), 5.0) * std::max(0.0, F(9)));
  o[57] = static_cast<float>(flag(differing == 1));
  o[58] = static_cast<float>(flag(differing == 2));
  o[59] = static_cast<float>(flag(differing >= bestLength));

  // What should win: a clearly better teacher score, a close keyboard
  // correction, a first-listed text; against it: exotic option kinds, a
  // literal that is reachable and readable, a same-length text that gains
  // little, a current text that is not Chinese.
  const double gain = bestAvg - contextAvg;
  example.target = 1.4 * gain + 0.35 * (bestMin - contextMin) + 0.2 * std::min(f[kRankScoreMargin], 3.0) +
                   0.3 * f[kCharAverageGain] - 0.9 * listPosition - 1.2 * flag(kind == 5) - 0.4 * flag(kind == 3) +
                   0.3 * flag(kind == 0) - 0.5 * f[kKeyDistance] + 0.4 * f[kTransposition] -
                   1.5 * flag(reachable && readable) - 0.6 * flag(reachable && f[kOptionOverLiteral] < 0) +
                   0.3 * o[kContextAvgBelow5_8] + 0.4 * o[kContextMinBelow8_5] -
                   0.8 * flag(bestLength == currentLength) * flag(gain < 0.5) +
                   0.5 * flag(gain > 1.5) * flag(differing <= 2) - 0.5 * flag(f[kCurrentCjk] == 0);
  return example;
}

}  // namespace

std::vector<DecisionExample> drawDecisionExamples(std::size_t count) {
  ExampleRandom random;
  std::vector<DecisionExample> examples;
  examples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) examples.push_back(drawExample(random));
  return examples;
}

DecisionFeatures decisionLinearWeights() {
  // Signs say which way each feature should push; the sizes are guesses.
  DecisionFeatures w{};
  w[kRankScore] = pinned::kWeightRankScore;
  w[kRankScoreMargin] = 0.15f;
  w[kAvgMargin] = 0.2f;
  w[kBestAvg] = 0.1f;
  w[kBestMinToken] = 0.05f;
  w[kAvgGain] = 0.6f;
  w[kMinTokenGain] = 0.15f;
  w[kSecondMinTokenGain] = 0.1f;
  w[kSumGainPerDiffering] = 0.05f;
  w[kOverlap] = 0.3f;
  w[kOptionOverLiteral] = 0.1f;
  w[kOptionOverLiteralPerChar] = 0.2f;
  w[kCharAverageGain] = 0.3f;
  w[kCodeLengthChange] = -0.2f;
  w[kSameLength] = pinned::kWeightSameLength;
  w[kKeyDistance] = -0.4f;
  w[kTransposition] = 0.3f;
  w[kListPosition] = pinned::kWeightListPosition;
  w[kFirstKind + 0] = 0.5f;
  w[kFirstKind + 2] = 0.2f;
  w[kFirstKind + 3] = -0.5f;
  w[kFirstKind + 4] = 0.2f;
  w[kFirstKind + 5] = -1.0f;
  w[kLiteralReachable] = -0.8f;
  w[kReadable] = -0.6f;
  w[kReadableInitials] = -0.2f;
  w[kContextMinBelow8_5] = 0.2f;
  w[kContextAvgBelow5_8] = 0.2f;
  w[43] = 0.3f;  // best average above -6.5
  w[44] = 0.1f;  // best min token above -9
  w[45] = 0.1f;  // average gain where the context has a bad token
  w[47] = 0.4f;  // average gain at the same length
  w[56] = 0.1f;  // average gain times ranking margin
  w[57] = 0.3f;  // one character differs
  w[59] = -0.3f;  // every character differs
  return w;
}

}  // namespace vexo::modelgen

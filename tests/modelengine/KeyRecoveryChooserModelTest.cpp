// The ranking network and the decision model: the features each is fed,
// and their arithmetic on fixed inputs. Expected values were computed once
// by a separate implementation (double precision with single-precision
// inputs, as here) from the same weights.
#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include "KeyRecoveryChooserFixture.h"

namespace vexo::test {
namespace {

using namespace vexo::keyrec;

float f32(double v) { return static_cast<float>(v); }

// typed "nihap", current text 你 (character average -4.5), literal reachable
// at -20, readable only by initials; context statistics all -9.
ChoiceFrame sampleFrame() {
  ChoiceFrame f;
  f.typed = "nihap";
  f.currentText = "你";
  f.current = {0x4F60};
  f.alternative = false;
  f.literalReachable = true;
  f.literalScore = -20.0;
  f.currentCjk = true;
  f.readable = false;
  f.readableInitials = true;
  f.currentCharAverage = -4.5;
  f.contextStats = {-9.0f, -9.0f, -9.0f, -9.0f, -9.0f, -9.0f};
  return f;
}

// 你好 for "nihao" (one key off) and 中国 for "zhongguo" (abbreviation).
std::vector<TextEntry> sampleEntries() {
  std::vector<TextEntry> e(2);
  e[0].text = "你好";
  e[0].points = {0x4F60, 0x597D};
  e[0].code = "nihao";
  e[0].codes = {"nihao"};
  e[0].optionScore = -12.0;
  e[0].charAverage = -3.25;
  e[0].kind = 0;
  e[0].listPosition = 1;
  e[0].shortlistIndex = 0;
  e[0].candidateIndex = 1;
  e[0].stats = {-6.0f, -12.0f, -7.0f, -6.5f, -5.0f, -7.0f};
  e[1].text = "中国";
  e[1].points = {0x4E2D, 0x56FD};
  e[1].code = "zhongguo";
  e[1].codes = {"zhongguo", "zhongguox"};
  e[1].optionScore = -15.0;
  e[1].charAverage = -5.0;
  e[1].kind = 3;
  e[1].listPosition = 0;
  e[1].shortlistIndex = 1;
  e[1].candidateIndex = kAbsentCandidate;
  e[1].stats = {-8.0f, -16.0f, -10.0f, -9.0f, -7.0f, -9.0f};
  e[1].unknownTokens = 1;
  return e;
}

void expectFeatures(const float* actual, const std::vector<double>& expected, const char* what) {
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(actual[i], f32(expected[i])) << what << " feature " << i;
}

TEST(KeyRecoveryChooserModel, RankingFeaturesOfEachEntry) {
  const ChoiceFrame frame = sampleFrame();
  std::vector<TextEntry> entries = sampleEntries();
  scoreEntries(frame, &entries);
  expectFeatures(entries[0].features, {-6, -7,      -6.5, 0, 0,  0,   -5, -7, 0, 0, -6, 0,  -3.25, 0, 1, 0, 1, 1, 1, 0,
                                       0,  0,       0,    0, 0,  .64, 0,  0,  1, 2, 0,  1,  1.5,   0, 0, 0, 0, 0, 0, 0,
                                       .5, 1.0 / 9, -2.4, 0, .5, 0,   .5, 1,  0, 3, 2,  -3, 1.25,  0},
                 "你好");
  expectFeatures(entries[1].features,
                 {-8, -10, -9, -2, -3, -4, -7,   -9,  .5, -3, -7.5, -1.5, -5,   -1.75, 0,    1,    2,   0,
                  0,  0,   0,  1,  0,  0,  0,    2.4, 3,  0,  1,    2,    -2.5, -1,    -1.5, 1,    1,   1,
                  1,  -2,  0,  0,  0,  1,  -3.2, 0,   0,  0,  1,    1,    0,    1,     -1,   -3.5, -.5, 0},
                 "中国");
  EXPECT_FLOAT_EQ(entries[0].rankScore, 0.002492225030437112f);
  EXPECT_FLOAT_EQ(entries[1].rankScore, -15.930657386779785f);
}

TEST(KeyRecoveryChooserModel, FuzzyTwinFeatureOnlyInTheFullLayout) {
  struct Case {
    const char* typed;
    const char* code;
    bool alternative;
    float twin;
  };
  const Case cases[] = {{"zhongguo", "zongguo", false, 1.0f},  {"zhangsan", "zangshan", false, 1.0f},
                        {"xingfu", "xinfu", false, 1.0f},      {"zhongguo", "zongguo", true, 0.0f},
                        {"zhongguo", "zhongguo", false, 0.0f}, {"zhongguo", "zonggua", false, 0.0f}};
  for (const Case& c : cases) {
    ChoiceFrame frame = sampleFrame();
    frame.typed = c.typed;
    frame.alternative = c.alternative;
    std::vector<TextEntry> entries = sampleEntries();
    entries[0].code = c.code;
    scoreEntries(frame, &entries);
    EXPECT_EQ(entries[0].features[53], c.twin) << c.code;
  }
}

TEST(KeyRecoveryChooserModel, RanksDivideByOneLessThanTheEntryCount) {
  ChoiceFrame frame = sampleFrame();
  std::vector<TextEntry> entries = sampleEntries();
  entries.push_back(entries[1]);
  entries[2].text = "重国";
  entries[2].stats.avg = -7.0f;  // between the two: rank 1 of 0..2
  scoreEntries(frame, &entries);
  EXPECT_FLOAT_EQ(entries[2].features[33], 0.5f);
  EXPECT_FLOAT_EQ(entries[1].features[33], 1.0f);
  // One entry: ranks divide by max(2, N) - 1 = 1, and are all 0.
  entries.resize(1);
  scoreEntries(frame, &entries);
  for (int i = 33; i <= 36; ++i) EXPECT_EQ(entries[0].features[i], 0.0f);
}

TEST(KeyRecoveryChooserModel, DecisionFeaturesOfTheBestEntry) {
  const ChoiceFrame frame = sampleFrame();
  std::vector<TextEntry> entries = sampleEntries();
  entries[0].rankScore = 1.5f;
  entries[1].rankScore = 0.25f;
  float features[kDecisionFeatures];
  decisionFeatures(frame, entries, features);
  const std::vector<double> expected = {1.5, 1.25, 2.0, -6,   -7,  -6.5, -9, -9, -9,  3, -3, 2,    2.5, -3, .5,
                                        1,   8,    14,  1.25, 1,   0,    0,  0,  .64, 0, 1,  1,    0,   0,  0,
                                        0,   0,    1,   0,    1,   1,    0,  5,  2,   0, .5, 0,    3.2, .5, 2,
                                        1.5, 1,    0,   0,    1.5, -1.5, 0,  0,  0,   0, 14, 3.75, 1,   0,  0};
  expectFeatures(features, expected, "best");
  EXPECT_FLOAT_EQ(scoreDecisionFeatures(kDecisionModel, features), 2.64027738571167f);

  // One entry: the gaps to the second take their fixed values.
  entries.resize(1);
  decisionFeatures(frame, entries, features);
  EXPECT_EQ(features[1], 5.0f);
  EXPECT_EQ(features[2], 2.0f);
  EXPECT_FLOAT_EQ(features[56], 5.0f * 3.0f);

  // Literal not reachable: its comparisons are 0.
  ChoiceFrame unreachable = frame;
  unreachable.literalReachable = false;
  decisionFeatures(unreachable, entries, features);
  EXPECT_EQ(features[16], 0.0f);
  EXPECT_EQ(features[17], 0.0f);
  EXPECT_EQ(features[55], 0.0f);
}

TEST(KeyRecoveryChooserModel, DecisionModelOnFixedFeatures) {
  const std::vector<double> base = {1.5, 1.25, 2.0, -6,   -7,  -6.5, -9, -9, -9,  3, -3, 2,    2.5, -3, .5,
                                    1,   8,    14,  1.25, 1,   0,    0,  0,  .64, 0, 1,  1,    0,   0,  0,
                                    0,   0,    1,   0,    1,   1,    0,  5,  2,   0, .5, 0,    3.2, .5, 2,
                                    1.5, 1,    0,   0,    1.5, -1.5, 0,  0,  0,   0, 14, 3.75, 1,   0,  0};
  float features[kDecisionFeatures];
  for (int i = 0; i < kDecisionFeatures; ++i) features[i] = f32(base[i]);
  features[9] = -2.0f, features[56] = 0.0f, features[45] = 0.0f, features[49] = -1.0f;
  EXPECT_FLOAT_EQ(scoreDecisionFeatures(kDecisionModel, features), 2.5508358478546143f);
}

// A model of our own: tree 0 has depth 2, trees 1..79 are single leaves.
std::unique_ptr<DecisionModel> smallDecisionModel() {
  auto m = std::make_unique<DecisionModel>();
  *m = DecisionModel{};
  const int32_t left[7] = {1, 3, 5, -1, -1, -1, -1}, right[7] = {2, 4, 6, -1, -1, -1, -1};
  const int16_t feature[7] = {3, 56, 21, 0, 0, 0, 0};
  const float threshold[7] = {-6.0f, 1.4224872589111328f, 0.5f, 0, 0, 0, 0};
  const float leaf[7] = {0, 0, 0, -1.423053503036499f, 2.377340316772461f, 0.125f, -0.75f};
  for (int i = 0; i < 7; ++i) {
    m->left[i] = left[i], m->right[i] = right[i], m->feature[i] = feature[i];
    m->threshold[i] = threshold[i], m->leaf[i] = leaf[i];
  }
  for (int t = 1; t < kDecisionTrees; ++t) {
    m->roots[t] = 6 + t;
    m->left[6 + t] = -1;
    m->leaf[6 + t] = f32((t % 9 - 4) * 0.1);
  }
  for (int i = 0; i < kDecisionFeatures; ++i) m->linear[i] = f32(((i * 7) % 13 - 6) / 16.0);
  return m;
}

TEST(KeyRecoveryChooserModel, DecisionArithmeticOnAModelOfOurOwn) {
  const auto model = smallDecisionModel();
  float features[kDecisionFeatures];
  for (int i = 0; i < kDecisionFeatures; ++i) features[i] = f32((i % 11) * 0.37 - 1.5);
  features[3] = -6.0f;  // equal to the threshold: goes left
  features[56] = 2.0f;
  EXPECT_FLOAT_EQ(scoreDecisionFeatures(*model, features), -3.125704526901245f);
  features[3] = -5.5f;
  features[21] = 1.0f;
  EXPECT_FLOAT_EQ(scoreDecisionFeatures(*model, features), -3.0976381301879883f);
  // A NaN feature reaches the linear part: no number comes out, so no
  // threshold is passed.
  features[10] = std::numeric_limits<float>::quiet_NaN();
  const float p = scoreDecisionFeatures(*model, features);
  EXPECT_TRUE(std::isnan(p));
  for (float t : kAcceptThresholds) EXPECT_FALSE(p > t);
}

TEST(KeyRecoveryChooserModel, RankingArithmeticOnANetworkOfOurOwn) {
  auto net = std::make_unique<RankingNetwork>();
  for (int k = 0; k < kRankingHidden; ++k) {
    for (int i = 0; i < kRankingFeatures; ++i) net->weight[k][i] = f32(((k * 5 + i * 3) % 17 - 8) / 32.0);
    net->bias[k] = f32((k % 5 - 2) * 0.3);
    net->out[k] = f32(((k * 11) % 7 - 3) / 4.0);
  }
  float features[kRankingFeatures];
  for (int i = 0; i < kRankingFeatures; ++i) features[i] = f32(((i * 13) % 19 - 9) / 8.0);
  EXPECT_DOUBLE_EQ(rankingScore(*net, features), -0.854687511920929);
  features[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(rankingScore(*net, features)));
}

// The decision model's stored tables: every tree reachable from its root
// once, depth at most 3, features and children in range, the values quoted
// for the first tree and the linear part.
TEST(KeyRecoveryChooserModel, DecisionTablesAreWellFormed) {
  const DecisionModel& m = kDecisionModel;
  std::vector<int> seen(kDecisionNodes, 0);
  for (int t = 0; t < kDecisionTrees; ++t) {
    std::vector<std::pair<int32_t, int>> stack = {{m.roots[t], 0}};
    while (!stack.empty()) {
      const auto [node, depth] = stack.back();
      stack.pop_back();
      ASSERT_GE(node, 0);
      ASSERT_LT(node, kDecisionNodes);
      ++seen[node];
      if (m.left[node] < 0) continue;
      ASSERT_LT(depth, 3) << "tree " << t;
      ASSERT_GE(m.feature[node], 0);
      ASSERT_LT(m.feature[node], kDecisionFeatures);
      EXPECT_FALSE(std::isnan(m.threshold[node]));
      stack.push_back({m.left[node], depth + 1});
      stack.push_back({m.right[node], depth + 1});
    }
  }
  for (int n = 0; n < kDecisionNodes; ++n) EXPECT_EQ(seen[n], 1) << "node " << n;

  const int32_t root = m.roots[0];
  EXPECT_EQ(m.feature[root], 56);
  EXPECT_EQ(m.threshold[root], 1.4224872589111328f);
  EXPECT_EQ(m.feature[m.left[root]], 21);
  EXPECT_EQ(m.threshold[m.left[root]], 0.5f);
  float low = std::numeric_limits<float>::infinity(), high = -low;
  std::vector<int32_t> stack = {root};
  while (!stack.empty()) {
    const int32_t n = stack.back();
    stack.pop_back();
    if (m.left[n] < 0) {
      low = std::min(low, m.leaf[n]), high = std::max(high, m.leaf[n]);
    } else {
      stack.push_back(m.left[n]), stack.push_back(m.right[n]);
    }
  }
  EXPECT_EQ(low, -1.423053503036499f);
  EXPECT_EQ(high, 2.377340316772461f);
  EXPECT_EQ(m.linear[0], 0.37901774048805237f);
  EXPECT_EQ(m.linear[21], -1.4669345617294312f);
  EXPECT_EQ(m.linear[25], -3.796922445297241f);
  EXPECT_EQ(m.linear[39], 0.0f);
}

TEST(KeyRecoveryChooserModel, ThresholdIndexByLiteralAndReadability) {
  struct Case {
    bool reachable, readable, initials, alternative;
    int32_t index;
  };
  const Case cases[] = {{true, true, false, true, 3},   {true, true, true, false, 4},  {true, false, true, false, 2},
                        {true, false, false, true, 2},  {false, true, true, false, 1}, {false, true, false, true, 0},
                        {false, false, false, false, 0}};
  for (const Case& c : cases) {
    ChoiceFrame f;
    f.literalReachable = c.reachable, f.readable = c.readable, f.readableInitials = c.initials;
    f.alternative = c.alternative;
    EXPECT_EQ(thresholdIndex(f), c.index);
  }
  EXPECT_EQ(kAcceptThresholds[0], -2.5f);
  EXPECT_EQ(kAcceptThresholds[1], -0.4540460407733917f);
  EXPECT_EQ(kAcceptThresholds[2], -0.12057870626449585f);
  EXPECT_EQ(kAcceptThresholds[3], 1.646369218826294f);
  EXPECT_EQ(kAcceptThresholds[4], 1.8372535705566406f);
}

}  // namespace
}  // namespace vexo::test

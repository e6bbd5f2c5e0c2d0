// The decision model's tables must stay reproducible: fitting afresh on the
// committed traced choices gives the committed values bit for bit, and the
// tool's text is the committed text, so regenerating the file changes
// nothing. The fit itself
// keeps the values fixed from outside, on any examples; and the chooser's
// traced real choices become examples as documented.
#include "DecisionModelFit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keyrec/KeyRecoveryChooser.h"
#include "kit/TempDir.h"

namespace vexo::test {
namespace {

using namespace vexo::modelgen;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The committed tables' text: from kRoots to the end of kLinear.
std::string committedTableText() {
  const std::string source = readAll(VEXO_SOURCE_DIR "/modelengine/src/keyrec/KeyRecoveryDecisionModel.cpp");
  const size_t begin = source.find("constexpr int32_t kRoots");
  const size_t linear = source.find("constexpr float kLinear", begin);
  const size_t end = source.find("\n};\n", linear);
  if (begin == std::string::npos || linear == std::string::npos || end == std::string::npos) return {};
  return source.substr(begin, end + 4 - begin);
}

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

TEST(DecisionModelFitTest, FitReproducesCommittedTables) {
  std::ifstream traced(VEXO_SOURCE_DIR "/tests/data/modelengine/chooser-decisions.tsv");
  ASSERT_TRUE(traced) << "chooser-decisions.tsv missing";
  const auto examples = readTracedDecisions(traced);
  const DecisionModelTables fitted = fitDecisionModel(examples, fitDecisionLinearWeights(examples));
  const keyrec::DecisionModel& committed = keyrec::kDecisionModel;

  ASSERT_EQ(fitted.roots.size(), size_t{keyrec::kDecisionTrees});
  for (int32_t t = 0; t < keyrec::kDecisionTrees; ++t) EXPECT_EQ(fitted.roots[t], committed.roots[t]) << "tree " << t;
  ASSERT_EQ(fitted.nodes.size(), size_t{keyrec::kDecisionNodes});
  for (int32_t i = 0; i < keyrec::kDecisionNodes; ++i) {
    const auto& n = fitted.nodes[i];
    ASSERT_EQ(n.left, committed.left[i]) << "node " << i;
    ASSERT_EQ(n.right, committed.right[i]) << "node " << i;
    ASSERT_EQ(n.feature, committed.feature[i]) << "node " << i;
    ASSERT_EQ(bits(n.threshold), bits(committed.threshold[i])) << "node " << i << ": " << n.threshold;
    ASSERT_EQ(bits(n.leaf), bits(committed.leaf[i])) << "node " << i << ": " << n.leaf;
  }
  for (int32_t i = 0; i < keyrec::kDecisionFeatures; ++i)
    EXPECT_EQ(bits(fitted.linear[i]), bits(committed.linear[i])) << "weight " << i;

  // The same values could be spelled differently; the tool's text must be
  // the file's, line for line.
  const auto expected = lines(committedTableText());
  const auto produced = lines(decisionModelTableText(fitted));
  ASSERT_FALSE(expected.empty()) << "tables not found in KeyRecoveryDecisionModel.cpp";
  for (size_t i = 0; i < std::min(expected.size(), produced.size()); ++i)
    ASSERT_EQ(produced[i], expected[i]) << "table line " << i + 1;
  EXPECT_EQ(produced.size(), expected.size());
}

TEST(DecisionModelFitTest, FitNeedsExamples) {
  EXPECT_THROW(fitDecisionModel({}), std::invalid_argument);
}

// Whatever the examples, the first tree keeps its two top splits and its
// leaf range, the pinned weights stay, and the trees keep their shape.
TEST(DecisionModelFitTest, FitKeepsTheFixedValues) {
  const DecisionModelTables fitted = fitDecisionModel(drawDecisionExamples(600));
  ASSERT_EQ(fitted.nodes.size(), size_t{keyrec::kDecisionNodes});
  ASSERT_EQ(fitted.roots.size(), size_t{keyrec::kDecisionTrees});
  const auto& root = fitted.nodes[fitted.roots[0]];
  EXPECT_EQ(root.feature, 56);
  EXPECT_EQ(root.threshold, 1.4224872589111328f);
  const auto& left = fitted.nodes[root.left];
  EXPECT_EQ(left.feature, 21);
  EXPECT_EQ(left.threshold, 0.5f);
  float lowest = 1e9f, highest = -1e9f;
  for (int32_t i = fitted.roots[0]; i < fitted.roots[1]; ++i) {
    if (fitted.nodes[i].left >= 0) continue;
    lowest = std::min(lowest, fitted.nodes[i].leaf);
    highest = std::max(highest, fitted.nodes[i].leaf);
  }
  EXPECT_EQ(lowest, -1.423053503036499f);
  EXPECT_EQ(highest, 2.377340316772461f);
  EXPECT_EQ(fitted.linear[0], 0.37901774048805237f);
  EXPECT_EQ(fitted.linear[21], -1.4669345617294312f);
  EXPECT_EQ(fitted.linear[25], -3.796922445297241f);
}

// The examples come from one generator in sequence: fewer draws give the
// start of more, so a fit never depends on hidden state between calls.
TEST(DecisionModelFitTest, DrawsAreRepeatablePrefixes) {
  const auto many = drawDecisionExamples(300);
  const auto few = drawDecisionExamples(100);
  ASSERT_EQ(many.size(), 300u);
  ASSERT_EQ(few.size(), 100u);
  for (size_t i = 0; i < few.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(few[i].target), std::bit_cast<uint64_t>(many[i].target)) << "example " << i;
    for (int f = 0; f < kDecisionFeatureCount; ++f)
      ASSERT_EQ(bits(few[i].features[f]), bits(many[i].features[f])) << "example " << i << " feature " << f;
  }
  EXPECT_TRUE(drawDecisionExamples(0).empty());
}

// One traced choice as `vexo-chooser-examples trace` writes it.
std::string tracedLine(int threshold, bool bestIsCurrent, bool bestIsIntended, bool currentIsIntended,
                       const DecisionFeatures& features, const std::string& kind = "neighbour") {
  std::string line = "7\tfull\t" + kind + "\t" + std::to_string(threshold) + "\t" + (bestIsCurrent ? "1" : "0") + "\t" +
                     (bestIsIntended ? "1" : "0") + "\t" + (currentIsIntended ? "1" : "0") + "\t0.5\t0";
  for (float f : features) line += "\t" + std::to_string(f);
  return line + "\n";
}

constexpr char kTracedHeader[] = "example\tlayout\tkind\tthreshold\t...\n";

// Taking the best text is right only when it is the meant word and the
// current text is not, and wrong when the current text is the meant word;
// the target sits that far above or below the threshold of the choice's
// case. A choice that keeps the current text asks the model nothing, and
// one where neither text is meant teaches nothing: no examples.
TEST(DecisionModelFitTest, TracedChoicesBecomeExamplesAroundTheirThreshold) {
  DecisionFeatures features{};
  features[3] = -4.5f;
  std::istringstream in(std::string(kTracedHeader) + tracedLine(4, false, true, false, features) +
                        tracedLine(0, false, true, true, features) + tracedLine(2, false, false, false, features) +
                        tracedLine(1, false, false, true, features) + tracedLine(3, true, true, false, features));
  const auto examples = readTracedDecisions(in, 1.0);
  ASSERT_EQ(examples.size(), 3u);
  EXPECT_DOUBLE_EQ(examples[0].target, double{keyrec::kAcceptThresholds[4]} + 1.0);
  EXPECT_DOUBLE_EQ(examples[1].target, double{keyrec::kAcceptThresholds[0]} - 1.0);
  EXPECT_DOUBLE_EQ(examples[2].target, double{keyrec::kAcceptThresholds[1]} - 1.0);
  EXPECT_EQ(examples[0].features[3], -4.5f);
}

// Correctly typed codes weigh as much as typing errors, however few of
// their choices reach the model: each is repeated typos / right times.
TEST(DecisionModelFitTest, CorrectlyTypedChoicesWeighAsMuchAsTypos) {
  struct Case {
    int typos, right;
    size_t repeat;
  };
  for (const Case c : {Case{7, 2, 4}, Case{5, 2, 3}, Case{1, 3, 1}, Case{4, 0, 1}, Case{0, 2, 1}}) {
    DecisionFeatures typo{}, right{};
    typo[3] = 1.0f;
    right[3] = 2.0f;
    std::string text = kTracedHeader;
    for (int i = 0; i < c.typos; ++i) text += tracedLine(1, false, true, false, typo, "swap");
    for (int i = 0; i < c.right; ++i) text += tracedLine(1, false, false, true, right, "right");
    std::istringstream in(text);
    const auto examples = readTracedDecisions(in, 1.0);
    const auto repeated = std::count_if(examples.begin(), examples.end(), [](const auto& e) { return e.features[3] == 2.0f; });
    EXPECT_EQ(examples.size(), static_cast<size_t>(c.typos) + c.repeat * static_cast<size_t>(c.right))
        << c.typos << " typos, " << c.right << " right";
    EXPECT_EQ(static_cast<size_t>(repeated), c.repeat * static_cast<size_t>(c.right));
    for (const auto& e : examples)
      EXPECT_DOUBLE_EQ(e.target, double{keyrec::kAcceptThresholds[1]} + (e.features[3] == 1.0f ? 1.0 : -1.0));
  }
}

TEST(DecisionModelFitTest, MalformedTracedLinesAreRefused) {
  const DecisionFeatures features{};
  std::string shortLine = tracedLine(1, false, true, false, features);
  shortLine.erase(shortLine.rfind('\t'));
  std::string badThreshold = tracedLine(1, false, true, false, features);
  badThreshold.replace(badThreshold.find("\t1\t"), 3, "\t5\t");
  std::string notNumber = tracedLine(1, false, true, false, features);
  notNumber.replace(notNumber.rfind('\t') + 1, std::string::npos, "x\n");
  for (const std::string& line : {shortLine + "\n", badThreshold, notNumber}) {
    std::istringstream in(std::string(kTracedHeader) + line);
    EXPECT_THROW(readTracedDecisions(in), std::runtime_error) << line;
  }
}

// Targets that are a linear function of a few features are found again;
// the pinned weights and the always-zero feature's keep their values.
TEST(DecisionModelFitTest, LinearFitRecoversWeightsAndKeepsThePinnedOnes) {
  std::vector<DecisionExample> examples;
  uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f * 4.0f - 2.0f;
  };
  for (int i = 0; i < 2000; ++i) {
    DecisionExample e{};
    for (int f = 0; f < kDecisionFeatureCount; ++f) e.features[f] = f == 39 ? 0.0f : next();
    // The score the linear part alone should give: 0.5 * (bias + w.x) + 0.5 * base.
    double wx = 0.8 * e.features[3] - 1.5 * e.features[9] +
                0.37901774048805237 * e.features[0] - 1.4669345617294312 * e.features[21] -
                3.796922445297241 * e.features[25];
    e.target = 0.5 * (VEXO_KEYREC_DECISION_LINEAR_BIAS + wx) + 0.5 * VEXO_KEYREC_DECISION_TREE_BASE;
    examples.push_back(e);
  }
  const DecisionFeatures w = fitDecisionLinearWeights(examples);
  EXPECT_EQ(w[0], 0.37901774048805237f);
  EXPECT_EQ(w[21], -1.4669345617294312f);
  EXPECT_EQ(w[25], -3.796922445297241f);
  EXPECT_EQ(w[39], 0.0f);
  EXPECT_NEAR(w[3], 0.8, 0.01);
  EXPECT_NEAR(w[9], -1.5, 0.01);
  for (int f = 1; f < kDecisionFeatureCount; ++f) {
    if (f == 3 || f == 9 || f == 21 || f == 25) continue;
    EXPECT_NEAR(w[f], 0.0, 0.01) << "weight " << f;
  }
  EXPECT_THROW(fitDecisionLinearWeights({}), std::invalid_argument);
}

}  // namespace
}  // namespace vexo::test

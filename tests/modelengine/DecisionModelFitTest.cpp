// The decision model's stand-in tables must stay reproducible: fitting
// afresh gives the committed values bit for bit, and the tool's text is the
// committed text, so regenerating the file changes nothing.
#include "DecisionModelFit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keyrec/KeyRecoveryChooser.h"
#include "support/TempDir.h"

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
  const DecisionModelTables fitted = fitDecisionModel(drawDecisionExamples());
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

}  // namespace
}  // namespace vexo::test

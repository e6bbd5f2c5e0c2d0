// Fitting the key-recovery chooser's decision model: 80 regression trees
// (depth at most 3, 1194 nodes) and 60 linear weights. The committed tables
// in modelengine/src/keyrec/KeyRecoveryDecisionModel.cpp are fitted on the
// chooser's traced real choices
// (tests/data/modelengine/chooser-decisions.tsv, as `vexo-chooser-examples
// trace` writes them): linear weights by ridge least squares, then trees by
// gradient boosting. Everything is deterministic (fixed arithmetic order), so
//   decisionModelTableText(fitDecisionModel(examples, fitDecisionLinearWeights(examples)))
// of readTracedDecisions(that file) regenerates them bit for bit, which is
// what `vexo-fit-decision-model --traced` prints. Without traced choices the
// trees can be fitted on synthetic examples (a fixed-seed generator whose
// target is a hand-written scoring rule) on top of hand-set linear weights.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace vexo::modelgen {

inline constexpr int kDecisionFeatureCount = 60;
inline constexpr int kDecisionTreeCount = 80;
// How many synthetic examples a fit without traced choices draws.
inline constexpr std::size_t kDecisionExampleCount = 6000;

using DecisionFeatures = std::array<float, kDecisionFeatureCount>;

struct DecisionExample {
  DecisionFeatures features;  // as the chooser computes them, in its order
  double target;              // the score the model should give them
};

struct DecisionTreeNode {
  int32_t left = -1, right = -1;  // -1: a leaf
  int16_t feature = 0;            // a split goes left when feature <= threshold
  float threshold = 0.0f, leaf = 0.0f;
};

struct DecisionModelTables {
  std::vector<int32_t> roots;  // one per tree, indexes into `nodes`
  std::vector<DecisionTreeNode> nodes;
  DecisionFeatures linear;
};

// Root-mean-square errors of a model on examples: of its score, of its linear
// part alone (trees at their base value), and of the targets themselves.
struct DecisionFitQuality {
  double rmse, linearOnlyRmse, targetRms;
};

// The first `count` synthetic examples of the fixed-seed generator: the same
// count always gives the same examples, and a shorter run is a prefix of a
// longer one. Throws nothing but std::bad_alloc.
std::vector<DecisionExample> drawDecisionExamples(std::size_t count = kDecisionExampleCount);

// The hand-set linear weights.
DecisionFeatures decisionLinearWeights();

// Fits the 80 trees to `examples` on top of the hand-set linear weights and
// returns the whole model (the overload: on top of `linear`). The first tree's top two splits and its leaf range
// are pinned to fixed values. Every tree has its full shape (a node that
// finds no split sends all its examples left), and the last three stop one
// branch early, so there are always 1194 nodes. Throws
// std::invalid_argument when `examples` is empty.
DecisionModelTables fitDecisionModel(const std::vector<DecisionExample>& examples);
DecisionModelTables fitDecisionModel(const std::vector<DecisionExample>& examples, const DecisionFeatures& linear);

// Linear weights fitted to `examples` by ridge least squares (each weight's
// penalty scaled by its feature's spread), so that the linear part alone,
// with the trees at their base value, scores near the targets. The pinned
// weights keep their values and feature 39 (always 0) keeps 0. Throws
// std::invalid_argument when `examples` is empty.
DecisionFeatures fitDecisionLinearWeights(const std::vector<DecisionExample>& examples);

// The examples of the chooser's real choices, as `vexo-chooser-examples
// trace` writes them (a header line, then per choice: example, layout,
// kind, threshold, bestIsCurrent, bestIsIntended, currentIsIntended, score,
// accept and the 60 decision features). Left out: a choice whose best text
// is the current one (the model is not asked then) and one where neither
// text is the meant word (taking the best one neither helps nor harms). The
// target is the accept threshold that applies plus `margin` where taking
// the best text is right (it is the meant word and the current text is
// not), minus `margin` where it would replace the meant word. The choices
// made for correctly typed codes (kind "right") weigh as much as those
// made for typing errors: each of them is repeated the typing errors'
// number over theirs times (rounded, at least once), so a fit that buys a
// few recovered typos by changing what was typed right pays for it. Throws
// std::runtime_error on a malformed line.
std::vector<DecisionExample> readTracedDecisions(std::istream& in, double margin = 1.0);

// How well `model` scores `examples`, computed the way the engine scores
// (trees summed in double, step 0.05f, plus the linear part).
DecisionFitQuality measureDecisionFit(const DecisionModelTables& model, const std::vector<DecisionExample>& examples);

// The C++ text of the kRoots, kNodes and kLinear tables exactly as they
// appear in KeyRecoveryDecisionModel.cpp, ending with a newline.
std::string decisionModelTableText(const DecisionModelTables& model);

}  // namespace vexo::modelgen

// Gradient boosting of the decision trees. The model's score is
// 0.5 * linear + 0.5 * trees, so the trees chase 2 * target - linear; each
// tree fits the residual of the trees before it by least squares.
#include "DecisionModelFit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "DecisionModelFitPinned.h"
#include "vexo_keyrec_tools.h"

namespace vexo::modelgen {
namespace {

static_assert(kDecisionFeatureCount == VEXO_KEYREC_DECISION_FEATURES);
static_assert(kDecisionTreeCount == VEXO_KEYREC_DECISION_TREES);

// The engine's fixed parts of the score.
constexpr double kLinearBias = VEXO_KEYREC_DECISION_LINEAR_BIAS;
constexpr double kTreeBase = VEXO_KEYREC_DECISION_TREE_BASE;
constexpr float kTreeStep = VEXO_KEYREC_DECISION_TREE_STEP;

constexpr int kMaxDepth = 3;
constexpr int kLastFullTree = 76;    // later trees stop their right-right branch
constexpr int kMinLeafExamples = 20;
constexpr int kSkippedFeature = 39;  // always 0 in the chooser
// Features with more distinct values are split only at 24 quantiles.
constexpr size_t kAllMidpointsUpTo = 25;
constexpr int kQuantiles = 25;

struct Split {
  int feature = -1;
  float threshold = 0.0f;
  double gain = -1.0;
};

double linearPart(const DecisionFeatures& weights, const DecisionFeatures& features) {
  double v = kLinearBias;
  for (int i = 0; i < kDecisionFeatureCount; ++i) v += double{weights[i]} * double{features[i]};
  return v;
}

float treeValue(const std::vector<DecisionTreeNode>& nodes, int32_t root, const DecisionFeatures& features) {
  int32_t n = root;
  while (nodes[n].left >= 0) n = features[nodes[n].feature] <= nodes[n].threshold ? nodes[n].left : nodes[n].right;
  return nodes[n].leaf;
}

// Candidate thresholds of one feature: midpoints between neighbouring
// distinct values, all of them or at 24 quantiles.
std::vector<float> candidateThresholds(std::vector<float> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::vector<float> thresholds;
  if (values.size() < 2) return thresholds;
  if (values.size() <= kAllMidpointsUpTo) {
    for (size_t s = 0; s + 1 < values.size(); ++s) thresholds.push_back(0.5f * (values[s] + values[s + 1]));
  } else {
    for (int s = 1; s < kQuantiles; ++s) {
      const auto k = static_cast<size_t>(static_cast<double>(s) * static_cast<double>(values.size() - 1) / kQuantiles);
      thresholds.push_back(0.5f * (values[k] + values[k + 1]));
    }
  }
  return thresholds;
}

class TreeGrower {
 public:
  TreeGrower(const std::vector<DecisionExample>& examples, std::vector<DecisionTreeNode>& nodes)
      : examples_(examples), nodes_(nodes), residual_(examples.size()), column_(examples.size()) {}

  // Grows one tree on every example against `residual` (one per example) and
  // returns its root. `first` pins the top two splits.
  int32_t grow(const std::vector<double>& residual, bool first, bool stopRightRight) {
    residual_ = residual;
    first_ = first;
    stopRightRight_ = stopRightRight;
    std::vector<int32_t> rows(examples_.size());
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i);
    return growNode(rows, 0, "");
  }

 private:
  // `path` spells the way from the root ("L", "RR", ...). Nodes are numbered
  // in pre-order, left before right.
  int32_t growNode(const std::vector<int32_t>& rows, int depth, const std::string& path) {
    const auto me = static_cast<int32_t>(nodes_.size());
    nodes_.emplace_back();
    if (depth == kMaxDepth || (stopRightRight_ && path == "RR")) {
      double mean = 0;
      for (const int32_t i : rows) mean += residual_[i];
      mean /= static_cast<double>(std::max<size_t>(1, rows.size()));
      nodes_[me].leaf = static_cast<float>(mean);
      return me;
    }
    Split split;
    if (first_ && depth == 0) {
      split = {pinned::kFirstRootFeature, pinned::kFirstRootThreshold};
    } else if (first_ && path == "L") {
      split = {pinned::kFirstLeftFeature, pinned::kFirstLeftThreshold};
    } else {
      split = bestSplit(rows);
      // Nothing splits with enough examples on each side: all go left.
      if (split.feature < 0) split = {0, 3.0e38f};
    }
    std::vector<int32_t> left, right;
    for (const int32_t i : rows) (examples_[i].features[split.feature] <= split.threshold ? left : right).push_back(i);
    nodes_[me].feature = static_cast<int16_t>(split.feature);
    nodes_[me].threshold = split.threshold;
    const int32_t l = growNode(left, depth + 1, path + "L");
    nodes_[me].left = l;
    const int32_t r = growNode(right, depth + 1, path + "R");
    nodes_[me].right = r;
    return me;
  }

  // The split with the largest sl^2/nl + sr^2/nr, the first one on ties,
  // scanning features and thresholds in ascending order.
  Split bestSplit(const std::vector<int32_t>& rows) {
    Split best;
    for (int feature = 0; feature < kDecisionFeatureCount; ++feature) {
      if (feature == kSkippedFeature) continue;
      column_.clear();
      for (const int32_t i : rows) column_.push_back(examples_[i].features[feature]);
      const std::vector<float> thresholds = candidateThresholds(column_);
      if (thresholds.empty()) continue;
      // One pass over the rows for all thresholds; each sum still adds its
      // rows in row order, as a pass per threshold would.
      const size_t t = thresholds.size();
      sumLeft_.assign(t, 0.0);
      sumRight_.assign(t, 0.0);
      countLeft_.assign(t, 0);
      countRight_.assign(t, 0);
      for (size_t k = 0; k < rows.size(); ++k) {
        const float x = column_[k];
        const double r = residual_[rows[k]];
        for (size_t j = 0; j < t; ++j) {
          if (x <= thresholds[j]) {
            sumLeft_[j] += r;
            ++countLeft_[j];
          } else {
            sumRight_[j] += r;
            ++countRight_[j];
          }
        }
      }
      for (size_t j = 0; j < t; ++j) {
        if (countLeft_[j] < kMinLeafExamples || countRight_[j] < kMinLeafExamples) continue;
        const double gain =
            sumLeft_[j] * sumLeft_[j] / countLeft_[j] + sumRight_[j] * sumRight_[j] / countRight_[j];
        if (gain > best.gain) best = {feature, thresholds[j], gain};
      }
    }
    return best;
  }

  const std::vector<DecisionExample>& examples_;
  std::vector<DecisionTreeNode>& nodes_;
  std::vector<double> residual_;
  bool first_ = false, stopRightRight_ = false;
  // Scratch reused across nodes.
  std::vector<float> column_;
  std::vector<double> sumLeft_, sumRight_;
  std::vector<int> countLeft_, countRight_;
};

// Stretches the first tree's leaves linearly onto the pinned range; the
// extremes take the pinned values exactly.
void stretchLeaves(std::vector<DecisionTreeNode>& nodes, size_t from) {
  float lowest = 1e9f, highest = -1e9f;
  for (size_t k = from; k < nodes.size(); ++k) {
    if (nodes[k].left >= 0) continue;
    lowest = std::min(lowest, nodes[k].leaf);
    highest = std::max(highest, nodes[k].leaf);
  }
  const double low = pinned::kFirstTreeLowestLeaf, high = pinned::kFirstTreeHighestLeaf;
  const double scale = (high - low) / (highest - lowest);
  for (size_t k = from; k < nodes.size(); ++k) {
    auto& leaf = nodes[k].leaf;
    if (nodes[k].left >= 0) continue;
    if (leaf == lowest) {
      leaf = pinned::kFirstTreeLowestLeaf;
    } else if (leaf == highest) {
      leaf = pinned::kFirstTreeHighestLeaf;
    } else {
      leaf = static_cast<float>(low + scale * (leaf - lowest));
    }
  }
}

}  // namespace

DecisionModelTables fitDecisionModel(const std::vector<DecisionExample>& examples) {
  return fitDecisionModel(examples, decisionLinearWeights());
}

DecisionModelTables fitDecisionModel(const std::vector<DecisionExample>& examples, const DecisionFeatures& weights) {
  if (examples.empty()) throw std::invalid_argument("fitDecisionModel: no examples");
  DecisionModelTables model;
  model.linear = weights;
  std::vector<double> linear, trees;
  for (const auto& e : examples) {
    linear.push_back(linearPart(model.linear, e.features));
    trees.push_back(kTreeBase);
  }
  TreeGrower grower(examples, model.nodes);
  std::vector<double> residual(examples.size());
  for (int t = 0; t < kDecisionTreeCount; ++t) {
    for (size_t i = 0; i < examples.size(); ++i) residual[i] = 2 * examples[i].target - linear[i] - trees[i];
    const size_t from = model.nodes.size();
    const int32_t root = grower.grow(residual, t == 0, t > kLastFullTree);
    model.roots.push_back(root);
    if (t == 0) stretchLeaves(model.nodes, from);
    for (size_t i = 0; i < examples.size(); ++i)
      trees[i] += double{kTreeStep} * double{treeValue(model.nodes, root, examples[i].features)};
  }
  return model;
}

DecisionFitQuality measureDecisionFit(const DecisionModelTables& model, const std::vector<DecisionExample>& examples) {
  double squaredError = 0, squaredTarget = 0, squaredLinearError = 0;
  for (const auto& e : examples) {
    double trees = kTreeBase;
    for (const int32_t root : model.roots)
      trees += double{kTreeStep} * double{treeValue(model.nodes, root, e.features)};
    const double linear = linearPart(model.linear, e.features);
    const double score = 0.5 * linear + 0.5 * trees;
    const double linearOnly = 0.5 * linear + 0.5 * kTreeBase;
    squaredError += (score - e.target) * (score - e.target);
    squaredTarget += e.target * e.target;
    squaredLinearError += (linearOnly - e.target) * (linearOnly - e.target);
  }
  const double n = static_cast<double>(std::max<size_t>(1, examples.size()));
  return {std::sqrt(squaredError / n), std::sqrt(squaredLinearError / n), std::sqrt(squaredTarget / n)};
}

}  // namespace vexo::modelgen

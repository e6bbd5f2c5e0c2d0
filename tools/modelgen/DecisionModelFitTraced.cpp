// The decision model fitted on the chooser's real choices: the examples
// `vexo-chooser-examples trace` writes, and the linear weights by ridge
// least squares beside the pinned ones.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "DecisionModelFit.h"
#include "DecisionModelFitPinned.h"
#include "vexo_keyrec_tools.h"

namespace vexo::modelgen {
namespace {

constexpr float kThresholds[] = VEXO_KEYREC_ACCEPT_THRESHOLDS;
constexpr int kThresholdCount = static_cast<int>(sizeof kThresholds / sizeof kThresholds[0]);
constexpr int kAlwaysZero = 39;
// Columns before the features.
constexpr int kLeadingColumns = 9;
// Ridge penalty per example, against each feature's variance.
constexpr double kRidge = 1e-3;

bool pinnedWeight(int i) { return i == 0 || i == 21 || i == 25 || i == kAlwaysZero; }

DecisionFeatures pinnedWeights() {
  DecisionFeatures w{};
  w[0] = pinned::kWeightRankScore;
  w[21] = pinned::kWeightSameLength;
  w[25] = pinned::kWeightListPosition;
  return w;
}

// Solves a * x = b in place (Gaussian elimination, partial pivoting).
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r)
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    std::swap(a[col], a[pivot]);
    std::swap(b[col], b[pivot]);
    if (a[col][col] == 0.0) continue;
    for (size_t r = col + 1; r < n; ++r) {
      const double f = a[r][col] / a[col][col];
      for (size_t c = col; c < n; ++c) a[r][c] -= f * a[col][c];
      b[r] -= f * b[col];
    }
  }
  std::vector<double> x(n, 0.0);
  for (size_t i = n; i-- > 0;) {
    double v = b[i];
    for (size_t c = i + 1; c < n; ++c) v -= a[i][c] * x[c];
    x[i] = a[i][i] == 0.0 ? 0.0 : v / a[i][i];
  }
  return x;
}

}  // namespace

DecisionFeatures fitDecisionLinearWeights(const std::vector<DecisionExample>& examples) {
  if (examples.empty()) throw std::invalid_argument("fitDecisionLinearWeights: no examples");
  const DecisionFeatures fixed = pinnedWeights();
  std::vector<int> free;
  for (int i = 0; i < kDecisionFeatureCount; ++i)
    if (!pinnedWeight(i)) free.push_back(i);
  const size_t n = free.size();
  // The linear part alone, trees at their base: 0.5 * (bias + w.x) + 0.5 * base
  // = target, so w.x = 2 * target - base - bias; the pinned terms move over.
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  std::vector<double> b(n, 0.0), mean(n, 0.0), square(n, 0.0);
  for (const DecisionExample& e : examples) {
    double y = 2 * e.target - VEXO_KEYREC_DECISION_TREE_BASE - VEXO_KEYREC_DECISION_LINEAR_BIAS;
    for (int i = 0; i < kDecisionFeatureCount; ++i) y -= double{fixed[i]} * double{e.features[i]};
    for (size_t r = 0; r < n; ++r) {
      const double xr = e.features[free[r]];
      mean[r] += xr;
      square[r] += xr * xr;
      b[r] += xr * y;
      for (size_t c = 0; c < n; ++c) a[r][c] += xr * double{e.features[free[c]]};
    }
  }
  const double count = static_cast<double>(examples.size());
  for (size_t r = 0; r < n; ++r) {
    const double variance = square[r] / count - (mean[r] / count) * (mean[r] / count);
    a[r][r] += kRidge * count * (variance > 1e-12 ? variance : 1.0);
  }
  const std::vector<double> x = solve(std::move(a), std::move(b));
  DecisionFeatures w = fixed;
  for (size_t r = 0; r < n; ++r) w[free[r]] = static_cast<float>(x[r]);
  return w;
}

std::vector<DecisionExample> readTracedDecisions(std::istream& in, double margin) {
  std::vector<DecisionExample> read;
  std::vector<bool> typedRight;
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    if (++number == 1 || line.empty()) continue;  // the header
    std::vector<std::string> columns;
    std::istringstream fields(line);
    for (std::string column; std::getline(fields, column, '\t');) columns.push_back(column);
    if (columns.size() != static_cast<size_t>(kLeadingColumns + kDecisionFeatureCount))
      throw std::runtime_error("line " + std::to_string(number) + ": " + std::to_string(columns.size()) +
                               " columns");
    try {
      const int threshold = std::stoi(columns[3]);
      if (threshold < 0 || threshold >= kThresholdCount)
        throw std::runtime_error("line " + std::to_string(number) + ": no threshold " + columns[3]);
      if (columns[4] == "1") continue;  // the best text is the current one: no decision
      // Neither text is the meant one: taking the best one neither helps nor
      // harms, so the choice teaches nothing.
      if (columns[5] != "1" && columns[6] != "1") continue;
      const bool right = columns[5] == "1" && columns[6] != "1";
      DecisionExample e{};
      for (int i = 0; i < kDecisionFeatureCount; ++i) e.features[i] = std::stof(columns[kLeadingColumns + i]);
      e.target = double{kThresholds[threshold]} + (right ? margin : -margin);
      read.push_back(e);
      typedRight.push_back(columns[2] == "right");
    } catch (const std::logic_error&) {
      throw std::runtime_error("line " + std::to_string(number) + ": not a number");
    }
  }
  const auto rightCount = static_cast<size_t>(std::count(typedRight.begin(), typedRight.end(), true));
  const size_t typoCount = read.size() - rightCount;
  const size_t repeat =
      rightCount == 0 ? 1 : std::max<size_t>(1, (typoCount + rightCount / 2) / rightCount);
  std::vector<DecisionExample> examples;
  for (size_t i = 0; i < read.size(); ++i)
    examples.insert(examples.end(), typedRight[i] ? repeat : 1, read[i]);
  return examples;
}

}  // namespace vexo::modelgen

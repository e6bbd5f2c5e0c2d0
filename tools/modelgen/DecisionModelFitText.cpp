// The decision model as C++ table text, in the layout of
// KeyRecoveryDecisionModel.cpp, so a regenerated file differs from the
// committed one only where values changed.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "DecisionModelFit.h"
#include "DecisionModelFitPinned.h"

namespace vexo::modelgen {
namespace {

constexpr int kRootsPerLine = 16;
constexpr int kWeightsPerLine = 6;

bool spelledInFull(float v) {
  return std::find(pinned::kSpelledInFull.begin(), pinned::kSpelledInFull.end(), v) != pinned::kSpelledInFull.end();
}

// Fitted values carry nine significant digits (always enough to read back
// the same float); the hand-set weights their shortest spelling (0.15f).
enum class Digits { kNine, kShortest };

// A float literal that reads back as `v`. A pinned value is spelled as the
// shortest spelling of its double, the digits it is quoted with. Whole
// numbers get ".0" so the literal stays a float.
std::string floatLiteral(float v, Digits digits) {
  char text[64];
  if (spelledInFull(v)) {
    *std::to_chars(text, text + sizeof text - 1, double{v}).ptr = '\0';
  } else if (digits == Digits::kShortest) {
    *std::to_chars(text, text + sizeof text - 1, v).ptr = '\0';
  } else {
    std::snprintf(text, sizeof text, "%.9g", double{v});
  }
  std::string s = text;
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s + "f";
}

}  // namespace

std::string decisionModelTableText(const DecisionModelTables& model) {
  std::string out = "constexpr int32_t kRoots[kDecisionTrees] = {";
  for (size_t t = 0; t < model.roots.size(); ++t) {
    if (t > 0) out += ",";
    out += t % kRootsPerLine == 0 ? "\n    " : " ";
    out += std::to_string(model.roots[t]);
  }
  out += "};\n\n// left, right, feature, threshold, leaf\nconstexpr TreeNode kNodes[kDecisionNodes] = {\n";
  for (const auto& n : model.nodes) {
    out += "    {" + std::to_string(n.left) + ", " + std::to_string(n.right) + ", " + std::to_string(n.feature) + ", " +
           floatLiteral(n.threshold, Digits::kNine) + ", " + floatLiteral(n.leaf, Digits::kNine) + "},\n";
  }
  out += "};\n\nconstexpr float kLinear[kDecisionFeatures] = {\n";
  for (size_t i = 0; i < model.linear.size(); i += kWeightsPerLine) {
    const size_t end = std::min(model.linear.size(), i + kWeightsPerLine);
    out += "   ";
    // Appended piece by piece: g++ 12 at -O3 flags `" " + std::string` with a
    // false -Wrestrict.
    for (size_t k = i; k < end; ++k) {
      out += ' ';
      out += floatLiteral(model.linear[k], Digits::kShortest);
      out += ',';
    }
    out += "  // " + std::to_string(i) + ".." + std::to_string(end - 1) + "\n";
  }
  out += "};\n";
  return out;
}

}  // namespace vexo::modelgen

// Measures the chooser compares texts and codes by, the entry orders and
// the writing of a choice.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "keyrec/KeyRecoveryChooser.h"
#include "keyrec/KeyboardGeometry.h"

namespace vexo::keyrec {
namespace {

// Descending with NaN after every number: statistics come from outside, and
// a comparison that is not a strict weak order would let the two calls of a
// choice (or two sorts in one call) disagree.
bool greaterNanLast(double a, double b) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return bn && !an;
  return a > b;
}

bool sameScore(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void replaceAll(std::string* text, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (i < text->size()) {
    if (text->compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += (*text)[i++];
    }
  }
  *text = std::move(out);
}

}  // namespace

TextOverlap textOverlap(const CodePoints& a, const CodePoints& b) {
  TextOverlap o;
  const size_t longest = std::max(a.size(), b.size());
  if (a.empty() || b.empty()) {
    o.differing = std::max<size_t>(1, longest);
    return o;
  }
  while (o.prefix < a.size() && o.prefix < b.size() && a[o.prefix] == b[o.prefix]) ++o.prefix;
  const size_t rest = std::min(a.size(), b.size()) - o.prefix;
  while (o.suffix < rest && a[a.size() - 1 - o.suffix] == b[b.size() - 1 - o.suffix]) ++o.suffix;
  o.overlap = static_cast<double>(o.prefix + o.suffix) / static_cast<double>(longest);
  o.differing = std::max<size_t>(1, longest - o.prefix - o.suffix);
  return o;
}

KeyDistance keyDistance(std::string_view typed, std::string_view code) {
  KeyDistance d;
  if (typed.size() != code.size()) {
    const size_t diff = typed.size() > code.size() ? typed.size() - code.size() : code.size() - typed.size();
    d.count = static_cast<int32_t>(std::min<size_t>(diff, INT32_MAX / 20));
    d.distance = 20.0 * static_cast<double>(diff);
    return d;
  }
  size_t positions[2] = {0, 0};
  size_t differing = 0;
  for (size_t i = 0; i < typed.size(); ++i) {
    if (typed[i] == code[i]) continue;
    if (differing < 2) positions[differing] = i;
    ++differing;
  }
  if (differing == 1) {
    d.count = 1;
    d.distance = keySquaredDistance(typed[positions[0]], code[positions[0]]);
  } else if (differing == 2) {
    const size_t p = positions[0], q = positions[1];
    if (q == p + 1 && typed[p] == code[q] && typed[q] == code[p]) {
      d.count = 1;
      d.distance = 8.0;
      d.transposition = true;
    } else {
      d.count = 2;
      d.distance = keySquaredDistance(typed[p], code[p]) + keySquaredDistance(typed[q], code[q]);
    }
  } else {
    d.count = static_cast<int32_t>(std::min<size_t>(differing, 4));
    d.distance = 25.0 * d.count;
  }
  return d;
}

std::string pinyinFuzzyNormalize(std::string_view spelling) {
  std::string s(spelling);
  static constexpr std::string_view kFolds[][2] = {{"zh", "z"},   {"ch", "c"},   {"sh", "s"},
                                                   {"ang", "an"}, {"eng", "en"}, {"ing", "in"}};
  for (const auto& fold : kFolds) replaceAll(&s, fold[0], fold[1]);
  return s;
}

std::vector<int32_t> rankPositions(const std::vector<double>& values) {
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return greaterNanLast(values[a], values[b]); });
  std::vector<int32_t> rank(values.size());
  for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<int32_t>(r);
  return rank;
}

bool entryBefore(const TextEntry& a, const TextEntry& b) {
  if (!sameScore(a.preScore, b.preScore)) return greaterNanLast(a.preScore, b.preScore);
  return a.text < b.text;  // char_traits<char> compares as unsigned bytes
}

bool entryRankBefore(const TextEntry& a, const TextEntry& b) { return greaterNanLast(a.rankScore, b.rankScore); }

void writeChoice(const std::vector<TextEntry>& entries, bool accept, VexoKeyRecoveryChoice* choice) {
  std::memset(choice, 0, sizeof *choice);
  choice->accept = accept ? 1 : 0;
  const size_t picks = std::min<size_t>(VEXO_KEYREC_MAX_PICKS, entries.size());
  choice->pick_count = static_cast<int32_t>(picks);
  for (size_t i = 0; i < picks; ++i) {
    choice->pick_code_index[i] = static_cast<uint8_t>(entries[i].shortlistIndex);
    choice->pick_list_index[i] = static_cast<uint8_t>(entries[i].listPosition);
  }
}

}  // namespace vexo::keyrec

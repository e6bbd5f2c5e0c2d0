// vexo_keyrec_propose: runs every search stage, merges the six lists and
// fills the fixed-layout record.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>

#include "keyrec/KeyRecoverySearch.h"

namespace vexo::keyrec {
namespace {

constexpr size_t kKeepAbbreviations = 8;
constexpr double kAbbreviationCost = 2.4;  // mixed: an abbreviation among full syllables
constexpr double kInitialCost = 0.8;       // all initials, or alternating
constexpr double kReachable = -100000.0;   // a literal above this has a segmentation

// Bonus and rank penalty per list, by layout and whether the literal segments.
struct MergeWeights {
  double offset[6];
  double penalty[6];
};
constexpr MergeWeights kAlternativeReachable{{0, 0, 0, -3.5, 0, -8}, {0, 0, 0, 0, 0, 0}};
constexpr MergeWeights kAlternativeUnreachable{{0, 0, 3, -0.5, 4, -7}, {0.5, 2, 1, 0.5, 0.5, 0.5}};
constexpr MergeWeights kFullReachable{{0, -1, 1.5, -3.5, 0, -8}, {0, 0, 0, 0, 0, 0}};
constexpr MergeWeights kFullUnreachable{{0, 0.5, 1.5, -2, 3, -7}, {0, 0, 0, 0, 0, 0}};

uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

bool validCode(const char* code, size_t* length) {
  const size_t n = strnlen(code, VEXO_KEYREC_MAX_CODE_LETTERS + 1);
  if (n < 1 || n > VEXO_KEYREC_MAX_CODE_LETTERS) return false;
  for (size_t i = 0; i < n; ++i)
    if (code[i] < 'a' || code[i] > 'z') return false;
  *length = n;
  return true;
}

// Ties by code bytes, a prefix first; NaN after every number.
bool valueThenCodeBefore(double a, const std::string& codeA, double b, const std::string& codeB) {
  const bool nanA = std::isnan(a), nanB = std::isnan(b);
  if (nanA != nanB) return nanB;
  if (!nanA && a != b) return a > b;
  return codeA < codeB;
}

void propose(const SearchInput& in, VexoKeyRecoveryProposals* out) {
  std::vector<SegmentState> literalStates;
  const double literal = segmentLiteral(in, in.code, &literalStates);
  out->literal_score = literal;
  out->peak_minus_lit = VEXO_KEYREC_NO_PEAK;

  SingleEditLists edits = singleEdits(in, literalStates);
  CandidateList abbreviations = abbreviationSearch(in, kAbbreviationCost, 0);
  pruneCandidates(&abbreviations, kKeepAbbreviations);
  CandidateList initials = abbreviationSearch(in, kInitialCost, 2);
  CandidateList alternating = abbreviationSearch(in, kInitialCost, 1);
  initials.insert(initials.end(), std::make_move_iterator(alternating.begin()),
                  std::make_move_iterator(alternating.end()));
  pruneCandidates(&initials, kKeepAbbreviations);
  CandidateList fuzzy = fuzzySearch(in);
  const CandidateList* lists[6] = {&edits.keyErrors, &edits.deletions, &edits.insertions,
                                   &abbreviations,   &initials,        &fuzzy};

  const bool reachable = literal > kReachable;
  const MergeWeights& w = in.alternative ? (reachable ? kAlternativeReachable : kAlternativeUnreachable)
                                         : (reachable ? kFullReachable : kFullUnreachable);
  std::map<std::string, double> best, ranked;  // largest value1, largest value2 per code
  for (int k = 0; k < 6; ++k) {
    const CandidateList& list = *lists[k];
    for (size_t r = 0; r < list.size(); ++r) {
      const RecoveryCandidate& c = list[r];
      if (c.code.size() > VEXO_KEYREC_MAX_CODE_BYTES) continue;
      const double value1 = c.score + w.offset[k];
      const double value2 = value1 - static_cast<double>(r) * w.penalty[k];
      auto [b, newB] = best.emplace(c.code, value1);
      if (!newB && valueThenCodeBefore(value1, c.code, b->second, c.code)) b->second = value1;
      auto [v, newV] = ranked.emplace(c.code, value2);
      if (!newV && valueThenCodeBefore(value2, c.code, v->second, c.code)) v->second = value2;
    }
  }
  if (ranked.empty()) return;

  double peak = best.begin()->second;
  for (const auto& [code, value] : best)
    if (valueThenCodeBefore(value, code, peak, code)) peak = value;
  if (reachable) {
    out->peak_minus_lit = peak - literal;
    // Nothing beats what was typed.
    if (out->peak_minus_lit < 0) return;
  }

  std::vector<std::pair<std::string, double>> order(ranked.begin(), ranked.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return valueThenCodeBefore(a.second, a.first, b.second, b.first);
  });
  const size_t shortlist = std::min<size_t>(reachable ? 4 : VEXO_KEYREC_MAX_SHORTLIST, order.size());
  for (size_t i = 0; i < shortlist; ++i) {
    std::memcpy(out->shortlist_codes[i], order[i].first.data(), order[i].first.size());
    out->shortlist_codes[i][order[i].first.size()] = '\0';
  }
  out->shortlist_count = static_cast<int32_t>(shortlist);

  int32_t options = 0;
  for (int k = 0; k < 6 && options < VEXO_KEYREC_MAX_OPTIONS; ++k) {
    for (const RecoveryCandidate& c : *lists[k]) {
      if (options >= VEXO_KEYREC_MAX_OPTIONS) break;
      size_t index = 0;
      while (index < shortlist && order[index].first != c.code) ++index;
      if (index == shortlist) continue;
      out->option_code_index[options] = static_cast<uint8_t>(index);
      out->option_kind[options] = static_cast<uint8_t>(k);
      out->option_edits[options] = clampByte(c.edits);
      out->option_syllables[options] = clampByte(c.syllables);
      out->option_sub_type[options] = c.subType;
      out->option_score[options] = c.score;
      ++options;
    }
  }
  out->option_count = options;
}

}  // namespace

bool candidateBefore(const RecoveryCandidate& a, const RecoveryCandidate& b) {
  return valueThenCodeBefore(a.score, a.code, b.score, b.code);
}

void pruneCandidates(CandidateList* list, size_t keep) {
  std::stable_sort(list->begin(), list->end(), candidateBefore);
  CandidateList kept;
  for (RecoveryCandidate& c : *list) {
    if (kept.size() >= keep) break;
    bool seen = false;
    for (const RecoveryCandidate& k : kept) seen = seen || k.code == c.code;
    if (!seen) kept.push_back(std::move(c));
  }
  *list = std::move(kept);
}

}  // namespace vexo::keyrec

extern "C" int32_t vexo_keyrec_propose(VexoKeyRecoveryContext* context, const char* code, int32_t alternative_layout,
                                       VexoKeyRecoveryProposals* proposals) {
  if (context == nullptr || code == nullptr || proposals == nullptr) return 0;
  std::memset(proposals, 0, sizeof *proposals);
  size_t length = 0;
  if (!vexo::keyrec::validCode(code, &length)) return 0;
  try {
    vexo::keyrec::propose(vexo::keyrec::SearchInput{context, alternative_layout != 0, std::string_view(code, length)},
                          proposals);
  } catch (const std::bad_alloc&) {
    std::memset(proposals, 0, sizeof *proposals);
    return 0;
  }
  return 1;
}

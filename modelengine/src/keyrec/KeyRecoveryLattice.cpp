// The search lattice in the context's scratch, and path extraction.
#include "keyrec/KeyRecoveryLattice.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <unordered_set>

namespace vexo::keyrec {
namespace {

constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;  // Fibonacci hashing
constexpr size_t kMaxExtracted = 8;
constexpr size_t kMaxPathsTaken = 256;

// Higher score first, NaN last.
bool scoreBefore(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

Lattice::Lattice(const SearchInput& in, bool layered) : in_(in), scratch_(in.context->scratch) {
  scratch_.pool.clear();
  scratch_.pool.push_back(SearchHypothesis{});
  scratch_.pool[0].score = 0.0;
  const size_t n = in.code.size();
  for (size_t i = 0; i <= n; ++i) {
    scratch_.positions[i].clear();
    for (auto& layer : scratch_.layers[i]) layer.clear();
  }
  (layered ? scratch_.layers[0][0] : scratch_.positions[0]).push_back(0);
  if (++scratch_.generation == 0) {
    std::fill(scratch_.stateStamps.begin(), scratch_.stateStamps.end(), 0u);
    scratch_.generation = 1;
  }
  scratch_.stateCount = 0;
}

void Lattice::keepBest(std::vector<int32_t>* list) {
  if (list->size() <= kKeepPerPosition) return;
  std::stable_sort(list->begin(), list->end(), [this](int32_t a, int32_t b) {
    return scoreBefore(hypothesis(a).score, hypothesis(b).score);
  });
  list->resize(kKeepPerPosition);
}

int32_t Lattice::findOrAdd(uint64_t key, const SearchHypothesis& fresh, std::vector<int32_t>* list) {
  size_t slot = static_cast<size_t>((key * kGoldenRatio) >> 48);
  while (scratch_.stateStamps[slot] == scratch_.generation) {
    if (scratch_.stateKeys[slot] == key) return scratch_.stateHypothesis[slot];
    slot = (slot + 1) % kStateSlots;
  }
  // The table never fills: at most kMaxStates of kStateSlots are live.
  if (scratch_.stateCount >= kMaxStates) return -1;
  const auto index = static_cast<int32_t>(scratch_.pool.size());
  scratch_.pool.push_back(fresh);
  list->push_back(index);
  scratch_.stateStamps[slot] = scratch_.generation;
  scratch_.stateKeys[slot] = key;
  scratch_.stateHypothesis[slot] = index;
  ++scratch_.stateCount;
  return index;
}

void Lattice::addArc(int32_t h, size_t e, uint16_t s, uint8_t kind, double cost, uint8_t flags, int layer) {
  // Copies: adding a state may move the pool.
  const double from = hypothesis(h).score;
  const uint16_t previous = hypothesis(h).previous, current = hypothesis(h).current;
  const int32_t lm = syllableScore(in_.context->phonetic, previous, current, s);
  // Keys: abbreviation states s << 3 | current << 13 | e << 24 | flags;
  // layered states s | current << 10 | layer << 21 | e << 24.
  uint64_t key;
  std::vector<int32_t>* list;
  if (layer < 0) {
    key = uint64_t{s} << 3 | uint64_t{e} << 24 | uint64_t{current} << 13 | flags;
    list = &scratch_.positions[e];
  } else {
    flags = 0;
    key = uint64_t{s} | uint64_t{e} << 24 | uint64_t(layer) << 21 | uint64_t{current} << 10;
    list = &scratch_.layers[e][static_cast<size_t>(layer)];
  }
  SearchHypothesis fresh;
  fresh.previous = current;
  fresh.current = s;
  fresh.flags = flags;
  const int32_t target = findOrAdd(key, fresh, list);
  if (target < 0) return;

  SearchHypothesis& state = scratch_.pool[static_cast<size_t>(target)];
  const double step = lm / kScoreUnit - cost;
  const double v = from + step;
  state.score = std::max(state.score, v);
  const SearchArc arc{static_cast<uint32_t>(h), static_cast<float>(step), static_cast<float>(v), s, kind, 0};
  if (state.arcCount < kMaxArcs) {
    state.arcs[state.arcCount++] = arc;
    return;
  }
  int weakest = 0;
  for (int i = 1; i < kMaxArcs; ++i)
    if (state.arcs[i].total < state.arcs[weakest].total) weakest = i;
  if (arc.total > state.arcs[weakest].total) state.arcs[weakest] = arc;
}

CandidateList Lattice::extract(const std::vector<int32_t>& finals, std::string_view typed, int32_t edits,
                               uint8_t subType, bool abbreviationRequired) {
  // Partial paths share their tails: each link names the syllable it adds
  // and the link after it.
  struct Link {
    int32_t next;
    uint16_t syllable;
  };
  struct Partial {
    int32_t state;
    double tail, total;
    int32_t link;  // -1: no syllable yet
    int32_t syllables, abbreviations;
    uint32_t order;  // among equal totals, the earlier first
  };
  auto worse = [](const Partial& a, const Partial& b) {
    if (a.total != b.total || std::isnan(a.total) || std::isnan(b.total)) return scoreBefore(b.total, a.total);
    return a.order > b.order;
  };
  std::priority_queue<Partial, std::vector<Partial>, decltype(worse)> open(worse);
  std::vector<Link> links;
  uint32_t order = 0;
  const PhoneticModel& model = in_.context->phonetic;
  for (int32_t h : finals) {
    const SearchHypothesis& state = hypothesis(h);
    if (abbreviationRequired && (state.flags & kAbbreviatedFlag) == 0) continue;
    const double end = endScore(model, state.previous, state.current) / kScoreUnit;
    open.push(Partial{h, end, state.score + end, -1, 0, 0, order++});
  }

  const std::vector<std::string>& spellings = in_.spellings();
  CandidateList out;
  std::unordered_set<std::string> produced;
  size_t taken = 0;
  while (!open.empty() && out.size() < kMaxExtracted && taken < kMaxPathsTaken) {
    const Partial p = open.top();
    open.pop();
    ++taken;
    if (p.state == 0) {
      std::string code;
      for (int32_t l = p.link; l >= 0; l = links[static_cast<size_t>(l)].next)
        code += spellings[links[static_cast<size_t>(l)].syllable];
      if (code == typed || !produced.insert(code).second) continue;
      out.push_back(RecoveryCandidate{p.tail, std::move(code), edits < 0 ? p.abbreviations : edits, p.syllables, subType});
      continue;
    }
    const SearchHypothesis& state = hypothesis(p.state);
    for (int i = 0; i < state.arcCount; ++i) {
      const SearchArc& arc = state.arcs[i];
      links.push_back(Link{p.link, arc.syllable});
      const double tail = p.tail + arc.step;
      open.push(Partial{static_cast<int32_t>(arc.source), tail, tail + hypothesis(static_cast<int32_t>(arc.source)).score,
                        static_cast<int32_t>(links.size() - 1), p.syllables + 1, p.abbreviations + arc.kind, order++});
    }
  }
  return out;
}

}  // namespace vexo::keyrec

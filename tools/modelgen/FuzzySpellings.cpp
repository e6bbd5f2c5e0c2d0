// Generates one-slip misspellings of every syllable.
#include "FuzzySpellings.h"

#include <map>
#include <set>
#include <string>

#include "vexo_keyrec_tools.h"

namespace vexo::modelgen {
namespace {

constexpr double kCloseKey = 0.4, kFarKey = 0.6;  // neighbour cost 0.0 / 0.35 in the engine
constexpr double kDropped = 0.6, kExtra = 0.7, kSwapped = 0.5;
constexpr size_t kMaxWalk = 7;  // the engine walks at most 7 letters

using Variants = std::map<std::string, double>;  // misspelling -> lowest cost

// A letter key's neighbours as the engine's search sees them.
struct Neighbours {
  VexoKeyNeighbour keys[VEXO_KEYBOARD_MAX_NEIGHBOURS];
  int32_t count;
};

Neighbours neighboursOf(char key) {
  Neighbours n{};
  n.count = vexo_keyboard_neighbours(key, n.keys);
  return n;
}

void add(Variants& out, const std::string& variant, double cost) {
  if (variant.empty() || variant.size() > kMaxWalk) return;
  auto [it, added] = out.emplace(variant, cost);
  if (!added && cost < it->second) it->second = cost;
}

void substitutions(const std::string& s, Variants& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const Neighbours n = neighboursOf(s[i]);
    for (int e = 0; e < n.count; ++e) {
      std::string v = s;
      v[i] = n.keys[e].letter;
      add(out, v, n.keys[e].cost == 0.0 ? kCloseKey : kFarKey);
    }
  }
}

void swaps(const std::string& s, Variants& out) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == s[i + 1]) continue;
    std::string v = s;
    std::swap(v[i], v[i + 1]);
    add(out, v, kSwapped);
  }
}

std::set<std::string> spellings(const PhoneticData& p, bool alternative) {
  std::set<std::string> all;
  for (const auto& s : p.syllables) all.insert(alternative ? s.alternative : s.full);
  return all;
}

}  // namespace

std::array<std::vector<CharacterData::FuzzyEntry>, 2> fuzzySpellings(const PhoneticData& phonetic) {
  std::array<std::vector<CharacterData::FuzzyEntry>, 2> tables;
  for (int layout = 0; layout < 2; ++layout) {
    const std::set<std::string> valid = spellings(phonetic, layout == 1);
    for (size_t id = 1; id <= phonetic.syllables.size(); ++id) {
      const auto& syllable = phonetic.syllables[id - 1];
      const std::string& s = layout == 1 ? syllable.alternative : syllable.full;
      Variants variants;
      substitutions(s, variants);
      swaps(s, variants);
      if (layout == 0) {
        for (size_t i = 0; s.size() >= 2 && i < s.size(); ++i) add(variants, std::string(s).erase(i, 1), kDropped);
        for (size_t i = 0; i < s.size(); ++i) {
          add(variants, std::string(s).insert(i, 1, s[i]), kExtra);  // doubled
          const Neighbours n = neighboursOf(s[i]);
          for (int e = 0; e < n.count; ++e) {  // brushed beside it
            add(variants, std::string(s).insert(i, 1, n.keys[e].letter), kExtra);
            add(variants, std::string(s).insert(i + 1, 1, n.keys[e].letter), kExtra);
          }
        }
      }
      for (const auto& [v, cost] : variants) {
        if (valid.count(v) != 0) continue;
        tables[static_cast<size_t>(layout)].push_back({v, static_cast<uint16_t>(id), 1, static_cast<float>(cost)});
      }
    }
  }
  return tables;
}

}  // namespace vexo::modelgen

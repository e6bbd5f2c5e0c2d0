// Syllable inventory, syllable trigram scores and character statistics.
#include "KeyRecoveryModelGenerator.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "DoublePinyinRules.h"
#include "FuzzySpellings.h"
#include "RimeSources.h"

namespace vexo::modelgen {
namespace {

constexpr size_t kMaxSyllables = 510;  // ids 1..510; 0 is the boundary
constexpr uint32_t kCjkFirst = 0x3400, kCjkLast = 0x9FFF;

bool plainSpelling(const std::string& s) {
  if (s.empty() || s.size() > 6) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

int16_t toScore(double logProbability) {
  return static_cast<int16_t>(std::clamp(std::lround(logProbability * 512.0), -32768L, 32767L));
}

// A character's readings, heaviest first (file order among equals).
struct CharacterReadings {
  std::vector<std::pair<std::string, double>> readings;
  void add(const std::string& syllable, double weight) {
    for (auto& r : readings)
      if (r.first == syllable) return;
    readings.emplace_back(syllable, weight);
  }
  void sort() {
    std::stable_sort(readings.begin(), readings.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }
};

struct Lexicon {
  std::map<char32_t, CharacterReadings> characters;
  // Multi-character texts -> readings, heaviest first.
  std::map<std::u32string, std::vector<std::pair<std::vector<std::string>, double>>> words;
};

Lexicon buildLexicon(const std::vector<DictionaryEntry>& entries) {
  Lexicon lexicon;
  for (const DictionaryEntry& e : entries) {
    if (!std::all_of(e.syllables.begin(), e.syllables.end(), plainSpelling)) continue;
    if (e.text.size() == 1) {
      lexicon.characters[e.text[0]].add(e.syllables[0], e.weight);
    } else {
      auto& readings = lexicon.words[e.text];
      if (std::none_of(readings.begin(), readings.end(), [&](const auto& r) { return r.first == e.syllables; }))
        readings.emplace_back(e.syllables, e.weight);
    }
  }
  for (auto& [c, r] : lexicon.characters) r.sort();
  for (auto& [w, r] : lexicon.words)
    std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return lexicon;
}

// The syllables of an essay word: its dictionary reading when it has one,
// else each character's heaviest reading; empty when a character has none.
std::vector<std::string> readWord(const Lexicon& lexicon, const std::u32string& text) {
  if (text.size() > 1) {
    auto it = lexicon.words.find(text);
    if (it != lexicon.words.end()) return it->second.front().first;
  }
  std::vector<std::string> syllables;
  for (char32_t c : text) {
    auto it = lexicon.characters.find(c);
    if (it == lexicon.characters.end() || it->second.readings.empty()) return {};
    syllables.push_back(it->second.readings.front().first);
  }
  return syllables;
}

// Interpolated (Witten-Bell) syllable trigram model over word-internal
// sequences, the boundary syllable 0 standing for the start and the end.
void buildSyllableModel(const std::vector<std::vector<uint16_t>>& sequences, const std::vector<double>& weights,
                        size_t count, PhoneticData* out) {
  const uint32_t slots = kSyllableSlots;
  std::vector<double> unigram(count, 0.0);
  std::vector<double> bigram(size_t{slots} * slots, 0.0);
  std::unordered_map<uint64_t, double> trigram;
  for (size_t w = 0; w < sequences.size(); ++w) {
    const auto& seq = sequences[w];
    const double f = weights[w];
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i <= seq.size(); ++i) {
      const uint32_t s = i < seq.size() ? seq[i] : 0;
      unigram[s] += f;
      bigram[size_t{b} * slots + s] += f;
      trigram[(uint64_t{a} * slots + b) * slots + s] += f;
      a = b;
      b = s;
    }
  }
  double total = 0;
  for (double u : unigram) total += u;
  std::vector<double> pUnigram(count);
  for (size_t s = 0; s < count; ++s) pUnigram[s] = (unigram[s] + 1.0) / (total + static_cast<double>(count));

  // Witten-Bell: P(s | h) = (c(h, s) + T(h) P_lower(s)) / (c(h) + T(h)).
  std::vector<double> pBigram(size_t{slots} * slots, 0.0);
  std::fill(out->bigram.begin(), out->bigram.end(), int16_t{-32768});
  for (size_t b = 0; b < count; ++b) {
    double c = 0, t = 0;
    for (size_t s = 0; s < count; ++s) {
      c += bigram[b * slots + s];
      t += bigram[b * slots + s] > 0;
    }
    for (size_t s = 0; s < count; ++s) {
      const double p = c > 0 ? (bigram[b * slots + s] + t * pUnigram[s]) / (c + t) : pUnigram[s];
      pBigram[b * slots + s] = p;
      out->bigram[b * slots + s] = toScore(std::log(p));
    }
  }
  std::unordered_map<uint32_t, std::pair<double, double>> contexts;  // c(a, b), T(a, b)
  for (const auto& [key, f] : trigram) {
    auto& ct = contexts[static_cast<uint32_t>(key / slots)];
    ct.first += f;
    ct.second += 1;
  }
  for (const auto& [context, ct] : contexts)
    out->backoff[context] = toScore(std::log(ct.second / (ct.first + ct.second)));
  for (const auto& [key, f] : trigram) {
    const auto context = static_cast<uint32_t>(key / slots);
    const auto s = static_cast<uint16_t>(key % slots);
    const auto& ct = contexts[context];
    const double p = (f + ct.second * pBigram[size_t{context % slots} * slots + s]) / (ct.first + ct.second);
    out->trigrams[context][s] = toScore(std::log(p));
  }
}

// Counts in 64 bits, stored saturated to the file's 32.
using NgramCounts = std::unordered_map<uint64_t, uint64_t>;

void addNgrams(CharacterData& c, NgramCounts& counts, const std::u32string& text, double frequency) {
  const auto f = static_cast<uint64_t>(std::llround(frequency));
  if (f == 0) return;
  uint32_t q = '^', p = '^';
  c.startCount += f;
  for (size_t i = 0; i <= text.size(); ++i) {
    const uint32_t ch = i < text.size() ? static_cast<uint32_t>(text[i]) : '$';
    if (i < text.size()) c.totalCount += f;
    counts[ngramKey(ch)] += f;
    counts[ngramKey(p, ch)] += f;
    counts[ngramKey(q, p, ch)] += f;
    q = p;
    p = ch;
  }
}

}  // namespace

RimeDataFiles RimeDataFiles::in(const std::filesystem::path& folder) {
  return {folder / "luna_pinyin.dict.yaml", folder / "essay.txt", folder / "double_pinyin_flypy.schema.yaml"};
}

KeyRecoveryModels generateKeyRecoveryModels(const RimeDataFiles& files) {
  const Lexicon lexicon = buildLexicon(readDictionary(files.dictionary));
  const std::vector<EssayWord> essay = readEssay(files.essay);
  const DoublePinyinRules rules = DoublePinyinRules::fromSchema(files.schema);

  // Syllables by how often the essay uses them; the most used 510 get ids.
  std::vector<std::vector<std::string>> readings(essay.size());
  std::map<std::string, double> usage;
  for (const auto& [c, r] : lexicon.characters)
    for (const auto& [s, w] : r.readings) usage.emplace(s, 0.0);
  for (size_t i = 0; i < essay.size(); ++i) {
    readings[i] = readWord(lexicon, essay[i].text);
    for (const std::string& s : readings[i]) usage[s] += essay[i].frequency;
  }
  std::vector<std::pair<std::string, double>> ranked(usage.begin(), usage.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  KeyRecoveryModels models;
  std::map<std::string, uint16_t> ids;
  for (const auto& [syllable, used] : ranked) {
    if (ids.size() >= kMaxSyllables) break;
    const std::string code = rules.apply(syllable);
    if (!plainSpelling(code)) continue;
    ids.emplace(syllable, models.phonetic.add(syllable, code));
  }
  if (ids.empty()) throw std::runtime_error("no syllables in " + files.dictionary.string());

  std::vector<std::vector<uint16_t>> sequences;
  std::vector<double> weights;
  for (size_t i = 0; i < essay.size(); ++i) {
    std::vector<uint16_t> seq;
    for (const std::string& s : readings[i]) {
      auto it = ids.find(s);
      if (it == ids.end()) break;
      seq.push_back(it->second);
    }
    if (seq.empty() || seq.size() != readings[i].size()) continue;
    sequences.push_back(std::move(seq));
    weights.push_back(essay[i].frequency);
  }
  buildSyllableModel(sequences, weights, ids.size() + 1, &models.phonetic);

  // Characters: one reading record per pinyin syllable any character has.
  CharacterData& c = models.characters;
  std::map<std::string, uint16_t> readingIds;
  auto readingOf = [&](const std::string& s) {
    auto [it, added] = readingIds.emplace(s, 0);
    if (added) it->second = c.addReading(s, rules.apply(s));
    return it->second;
  };
  for (const auto& [ch, r] : lexicon.characters) {
    if (ch < kCjkFirst || ch > kCjkLast || r.readings.empty()) continue;
    std::vector<uint16_t>& list = c.characterReadings[ch];
    for (const auto& [s, w] : r.readings) list.push_back(readingOf(s));
    c.primaryReading[ch] = list.front();
  }
  for (const auto& [text, variants] : lexicon.words) {
    CharacterData::Word word{text, std::vector<std::vector<uint16_t>>(text.size())};
    for (const auto& [syllables, w] : variants)
      for (size_t i = 0; i < text.size(); ++i) {
        const uint16_t r = readingOf(syllables[i]);
        auto& list = word.readings[i];
        if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
      }
    c.words.push_back(std::move(word));
  }
  NgramCounts counts;
  for (const EssayWord& w : essay) {
    if (std::all_of(w.text.begin(), w.text.end(), [](char32_t ch) { return ch >= kCjkFirst && ch <= 0xFFFF; }))
      addNgrams(c, counts, w.text, w.frequency);
  }
  for (const auto& [key, n] : counts) c.ngrams.emplace(key, static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)));
  c.fuzzy = fuzzySpellings(models.phonetic);
  return models;
}

void writeKeyRecoveryModels(const RimeDataFiles& files, const std::filesystem::path& folder) {
  const KeyRecoveryModels models = generateKeyRecoveryModels(files);
  std::filesystem::create_directories(folder);
  writeFile((folder / "phonetic.bin").string(), writePhonetic(models.phonetic));
  writeFile((folder / "characters.bin").string(), writeCharacters(models.characters));
}

}  // namespace vexo::modelgen

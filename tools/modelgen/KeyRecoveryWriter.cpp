// Writes the key-recovery model files.
#include "KeyRecoveryWriter.h"

#include <cstring>
#include <stdexcept>

namespace vexo::modelgen {
namespace {

constexpr uint32_t kCjkFirst = 0x3400;
constexpr uint32_t kCjkCount = 27648;

template <class T>
void put(Bytes& out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (uint8_t x : b) out.push_back(x);  // byte by byte: g++ 12 warns falsely on a range insert
}

void align8(Bytes& out) {
  while (out.size() % 8 != 0) out.push_back(0);
}

void putSpelling(Bytes& out, const std::string& s) {
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// A trie keyed by T, children ordered; nodes numbered in creation order.
template <class Key, class Value>
struct Trie {
  struct Node {
    std::map<Key, uint32_t> children;
    std::vector<Value> values;
  };
  std::vector<Node> nodes{Node{}};

  Node& insert(const std::basic_string<Key>& path) {
    uint32_t n = 0;
    for (Key k : path) {
      auto it = nodes[n].children.find(k);
      if (it == nodes[n].children.end()) {
        const auto child = static_cast<uint32_t>(nodes.size());
        nodes[n].children.emplace(k, child);
        nodes.emplace_back();
        n = child;
      } else {
        n = it->second;
      }
    }
    return nodes[n];
  }
};

void writeWordTrie(Bytes& out, const CharacterData& data, CharacterOffsets& o, uint32_t counts[4]) {
  Trie<char32_t, const CharacterData::Word*> trie;
  for (const auto& word : data.words) {
    auto& node = trie.insert(word.text);
    if (node.values.empty()) node.values.push_back(&word);
  }
  // Edges of node i are contiguous; word characters numbered node by node.
  std::vector<uint32_t> edgeChars, wordOffsets{0};
  std::vector<int32_t> edgeTargets;
  std::vector<uint16_t> wordReadings;
  o.wordNodes = out.size();
  for (const auto& node : trie.nodes) {
    const auto edgeBegin = static_cast<uint32_t>(edgeChars.size());
    for (const auto& [cp, child] : node.children) {
      edgeChars.push_back(cp);
      edgeTargets.push_back(static_cast<int32_t>(child));
    }
    const auto charBegin = static_cast<uint32_t>(wordOffsets.size() - 1);
    if (!node.values.empty()) {
      const auto* word = node.values.front();
      for (size_t i = 0; i < word->text.size(); ++i) {
        if (i < word->readings.size())
          wordReadings.insert(wordReadings.end(), word->readings[i].begin(), word->readings[i].end());
        wordOffsets.push_back(static_cast<uint32_t>(wordReadings.size()));
      }
    }
    put(out, edgeBegin);
    put(out, static_cast<uint32_t>(edgeChars.size()));
    put(out, charBegin);
    put(out, static_cast<uint32_t>(wordOffsets.size() - 1));
  }
  o.wordEdgeChars = out.size();
  for (uint32_t c : edgeChars) put(out, c);
  align8(out);
  o.wordEdgeTargets = out.size();
  for (int32_t t : edgeTargets) put(out, t);
  align8(out);
  o.wordReadingOffsets = out.size();
  for (uint32_t v : wordOffsets) put(out, v);
  align8(out);
  o.wordReadings = out.size();
  for (uint16_t r : wordReadings) put(out, r);
  align8(out);
  counts[0] = static_cast<uint32_t>(trie.nodes.size());
  counts[1] = static_cast<uint32_t>(edgeChars.size());
  counts[2] = static_cast<uint32_t>(wordOffsets.size());
  counts[3] = static_cast<uint32_t>(wordReadings.size());
}

void writeFuzzyTable(Bytes& out, const CharacterData& data, size_t which, CharacterOffsets& o, uint32_t counts[3]) {
  Trie<char, const CharacterData::FuzzyEntry*> trie;
  for (const auto& e : data.fuzzy[which]) trie.insert(e.letters).values.push_back(&e);
  o.fuzzyNodes[which] = out.size();
  uint32_t edges = 0, targets = 0;
  for (const auto& node : trie.nodes) {
    put(out, node.children.empty() ? data.emptyRangeStart.value_or(edges) : edges);
    put(out, node.values.empty() ? data.emptyRangeStart.value_or(targets) : targets);
    put(out, static_cast<uint16_t>(node.values.size()));
    out.push_back(static_cast<uint8_t>(node.children.size()));
    out.push_back(0);
    edges += static_cast<uint32_t>(node.children.size());
    targets += static_cast<uint32_t>(node.values.size());
  }
  align8(out);
  o.fuzzyEdges[which] = out.size();
  for (const auto& node : trie.nodes)
    for (const auto& [letter, child] : node.children) {
      out.push_back(static_cast<uint8_t>(letter - 'a'));
      out.insert(out.end(), 3, 0);
      put(out, child);
    }
  align8(out);
  o.fuzzyTargets[which] = out.size();
  for (const auto& node : trie.nodes)
    for (const auto* e : node.values) {
      put(out, e->syllable);
      out.push_back(e->edits);
      out.push_back(0);
      put(out, e->cost);
    }
  align8(out);
  counts[0] = static_cast<uint32_t>(trie.nodes.size());
  counts[1] = edges;
  counts[2] = targets;
}

}  // namespace

uint16_t PhoneticData::add(const std::string& full, const std::string& alternative) {
  syllables.push_back({full, alternative});
  return static_cast<uint16_t>(syllables.size());
}

Bytes writePhonetic(const PhoneticData& data, PhoneticOffsets* offsets) {
  PhoneticOffsets o;
  Bytes out{'C', 'K', 'R', '1'};
  put(out, static_cast<uint16_t>(data.syllables.size() + 1));
  for (const auto& s : data.syllables) {
    putSpelling(out, s.full);
    putSpelling(out, s.alternative);
  }
  o.tables = out.size();
  for (int16_t v : data.bigram) put(out, v);
  o.backoff = out.size();
  for (int16_t v : data.backoff) put(out, v);
  uint32_t count = 0;
  for (const auto& [context, entries] : data.trigrams) count += static_cast<uint32_t>(entries.size());
  o.trigramCount = out.size();
  put(out, count);
  o.trigramOffsets = out.size();
  std::vector<uint16_t> next;
  std::vector<int16_t> score;
  auto it = data.trigrams.begin();
  for (uint32_t c = 0; c <= kSyllableSlots * kSyllableSlots; ++c) {
    put(out, static_cast<uint32_t>(next.size()));
    if (it != data.trigrams.end() && it->first == c) {
      for (const auto& [s, v] : it->second) {
        next.push_back(s);
        score.push_back(v);
      }
      ++it;
    }
  }
  o.trigramNext = out.size();
  for (uint16_t v : next) put(out, v);
  o.trigramScore = out.size();
  for (int16_t v : score) put(out, v);
  o.end = out.size();
  if (offsets != nullptr) *offsets = o;
  return out;
}

uint16_t CharacterData::addReading(const std::string& full, const std::string& alternative) {
  readings.push_back({full, alternative});
  return static_cast<uint16_t>(readings.size() - 1);
}

Bytes writeCharacters(const CharacterData& data, CharacterOffsets* offsets) {
  CharacterOffsets o;
  Bytes out(168, 0);
  std::memcpy(out.data(), "CKC2", 4);
  patchU32(out, 4, 2);
  patchU64(out, 88, data.totalCount);
  patchU64(out, 96, data.startCount);
  patchU64(out, 104, data.ngrams.size());

  o.ngramKeys = out.size();
  for (const auto& [key, count] : data.ngrams) put(out, key);
  o.ngramCounts = out.size();
  for (const auto& [key, count] : data.ngrams) put(out, count);
  align8(out);

  // Spellings shared by equal texts.
  std::string spellingBytes;
  std::map<std::string, uint16_t> spellingAt;
  auto place = [&](const std::string& s) -> uint16_t {
    if (s.empty()) return static_cast<uint16_t>(data.emptyRangeStart.value_or(0));
    if (spellingBytes.size() > 0xFFFF) throw std::length_error("spellings past 16-bit offsets");
    auto [it, added] = spellingAt.emplace(s, static_cast<uint16_t>(spellingBytes.size()));
    if (added) spellingBytes += s;
    return it->second;
  };
  o.readings = out.size();
  for (const auto& r : data.readings) {
    put(out, place(r.full));
    out.push_back(static_cast<uint8_t>(r.full.size()));
    out.push_back(static_cast<uint8_t>(r.alternative.size()));
    put(out, place(r.alternative));
    out.insert(out.end(), 2, 0);
  }
  o.spellingBytes = out.size();
  out.insert(out.end(), spellingBytes.begin(), spellingBytes.end());
  align8(out);

  o.primaryReading = out.size();
  for (uint32_t i = 0; i < kCjkCount; ++i) {
    auto it = data.primaryReading.find(kCjkFirst + i);
    put(out, it == data.primaryReading.end() ? uint16_t{0xFFFF} : it->second);
  }
  align8(out);
  o.readingOffsets = out.size();
  std::vector<uint16_t> charReadings;
  for (uint32_t i = 0; i <= kCjkCount; ++i) {
    put(out, static_cast<uint32_t>(charReadings.size()));
    auto it = data.characterReadings.find(kCjkFirst + i);
    if (i < kCjkCount && it != data.characterReadings.end())
      charReadings.insert(charReadings.end(), it->second.begin(), it->second.end());
  }
  align8(out);
  o.charReadings = out.size();
  for (uint16_t r : charReadings) put(out, r);
  align8(out);

  uint32_t wordCounts[4];
  writeWordTrie(out, data, o, wordCounts);
  uint32_t fuzzyCounts[2][3];
  for (size_t t = 0; t < 2; ++t) writeFuzzyTable(out, data, t, o, fuzzyCounts[t]);
  o.end = out.size();

  patchU32(out, 112, static_cast<uint32_t>(data.readings.size()));
  patchU32(out, 116, static_cast<uint32_t>(spellingBytes.size()));
  patchU32(out, 120, static_cast<uint32_t>(charReadings.size()));
  for (int i = 0; i < 4; ++i) patchU32(out, 124 + 4 * static_cast<size_t>(i), wordCounts[i]);
  for (size_t t = 0; t < 2; ++t)
    for (size_t i = 0; i < 3; ++i) patchU32(out, 140 + 12 * t + 4 * i, fuzzyCounts[t][i]);
  if (offsets != nullptr) *offsets = o;
  return out;
}

}  // namespace vexo::modelgen

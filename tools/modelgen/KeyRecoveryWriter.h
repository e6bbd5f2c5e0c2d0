// Builds the key-recovery engine's two model files in memory: the syllable
// model "phonetic.bin" and the character model "characters.bin", from
// plain tables (generated from Rime data, or hand-made in tests).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FileBytes.h"

namespace vexo::modelgen {

// ---- "phonetic.bin" -------------------------------------------------------------

inline constexpr uint32_t kSyllableSlots = 512;

struct PhoneticData {
  // Spellings of syllables 1, 2, ... (id 0, the boundary, has none): pinyin
  // letters and the double-pinyin code, 1 to 6 letters each.
  struct Syllable {
    std::string full, alternative;
  };
  std::vector<Syllable> syllables;
  // Scores in 1/512 units.
  std::vector<int16_t> bigram = std::vector<int16_t>(kSyllableSlots * kSyllableSlots, 0);   // [b][s]
  std::vector<int16_t> backoff = std::vector<int16_t>(kSyllableSlots * kSyllableSlots, 0);  // [a][b]
  std::map<uint32_t, std::map<uint16_t, int16_t>> trigrams;  // context a * 512 + b -> next -> score

  // Adds a syllable; returns its id.
  uint16_t add(const std::string& full, const std::string& alternative);
  void setBigram(uint32_t b, uint32_t s, int16_t score) { bigram[b * kSyllableSlots + s] = score; }
  void setBackoff(uint32_t a, uint32_t b, int16_t score) { backoff[a * kSyllableSlots + b] = score; }
  void setTrigram(uint32_t a, uint32_t b, uint16_t s, int16_t score) { trigrams[a * kSyllableSlots + b][s] = score; }
};

// Where the parts of a written "phonetic.bin" start.
struct PhoneticOffsets {
  size_t spellings = 6;  // the first length byte
  size_t tables = 0;     // P: the bigram table
  size_t backoff = 0, trigramCount = 0, trigramOffsets = 0, trigramNext = 0, trigramScore = 0, end = 0;
};

// The file; `phoneticCount` is the syllable count plus the boundary.
Bytes writePhonetic(const PhoneticData& data, PhoneticOffsets* offsets = nullptr);

// ---- "characters.bin" ----------------------------------------------------------------

struct CharacterData {
  uint64_t totalCount = 0, startCount = 0;
  std::map<uint64_t, uint32_t> ngrams;  // key (c | p << 16 | q << 32) -> count

  struct Reading {
    std::string full, alternative;  // empty: no spelling in that layout
  };
  std::vector<Reading> readings;
  std::map<uint32_t, uint16_t> primaryReading;               // code point -> reading (others 0xFFFF)
  std::map<uint32_t, std::vector<uint16_t>> characterReadings;  // code point -> readings

  struct Word {
    std::u32string text;
    std::vector<std::vector<uint16_t>> readings;  // per character, preferred first
  };
  std::vector<Word> words;  // a repeated text keeps its first entry

  struct FuzzyEntry {
    std::string letters;  // typed letters 'a'..'z' that lead to the target
    uint16_t syllable;
    uint8_t edits;
    float cost;
  };
  std::array<std::vector<FuzzyEntry>, 2> fuzzy;  // full layout, alternative layout

  // For tests: when set, the start of every empty range (a missing
  // spelling's offset, its low 16 bits; a fuzzy node's first edge without
  // edges, first target without targets) is written as this value instead
  // of a tidy one, as other writers may leave it.
  std::optional<uint32_t> emptyRangeStart;

  // Adds a reading; returns its index.
  uint16_t addReading(const std::string& full, const std::string& alternative);
  void addNgram(uint64_t key, uint32_t count) { ngrams[key] += count; }
};

inline uint64_t ngramKey(uint32_t c) { return c; }
inline uint64_t ngramKey(uint32_t p, uint32_t c) { return c | uint64_t{p} << 16; }
inline uint64_t ngramKey(uint32_t q, uint32_t p, uint32_t c) { return c | uint64_t{p} << 16 | uint64_t{q} << 32; }

// Where each array of a written "characters.bin" starts (header offsets are
// fixed: counts at 104..164).
struct CharacterOffsets {
  size_t ngramKeys = 0, ngramCounts = 0, readings = 0, spellingBytes = 0, primaryReading = 0, readingOffsets = 0,
         charReadings = 0, wordNodes = 0, wordEdgeChars = 0, wordEdgeTargets = 0, wordReadingOffsets = 0,
         wordReadings = 0;
  std::array<size_t, 2> fuzzyNodes{}, fuzzyEdges{}, fuzzyTargets{};
  size_t end = 0;
};

// The file. Each fuzzy table gets at least its root node.
Bytes writeCharacters(const CharacterData& data, CharacterOffsets* offsets = nullptr);

}  // namespace vexo::modelgen

// The key-recovery engine's two models, used in place from read-only
// mappings: the syllable model ("phonetic.bin", magic "CKR1") and the
// character model ("characters.bin", magic "CKC2"), with the read
// accessors the proposal search and the chooser use.
//
// Every view points into a mapping that lives as long as the context. The
// loaders check every stored index (offsets, ranges, ids) as well as each
// array's extent, so the accessors below never read outside the file for
// any value they are given; an index the caller passes out of range gives
// an empty result, never a read past an array.
// Tables may be unaligned: every element is read with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::keyrec {

// ---- Shared constants --------------------------------------------------------

inline constexpr int32_t kSyllableSlots = 512;       // every syllable table is 512 wide
inline constexpr int32_t kMinPhoneticCount = 2;      // the boundary syllable and one more
inline constexpr int32_t kMaxPhoneticCount = 511;
inline constexpr size_t kMaxSpellingLetters = 6;
inline constexpr double kScoreUnit = 512.0;          // stored syllable scores are in 1/512
inline constexpr double kUnreached = -1000000.0;     // score of a state no path reaches
inline constexpr uint16_t kBoundarySyllable = 0;     // start and end of input, empty spelling
inline constexpr uint32_t kCjkFirst = 0x3400;        // per-character tables cover U+3400..U+9FFF
inline constexpr uint32_t kCjkLast = 0x9FFF;
inline constexpr uint32_t kCjkCount = kCjkLast - kCjkFirst + 1;  // 27648
inline constexpr uint32_t kNgramStart = '^';
inline constexpr uint32_t kNgramEnd = '$';
inline constexpr uint32_t kNoReading = 0xFFFFFFFFu;
inline constexpr size_t kCharactersHeaderBytes = 168;
inline constexpr size_t kTrigramOffsetCount = size_t{kSyllableSlots} * kSyllableSlots + 1;
inline constexpr uint32_t kMaxTrigramCount = 1u << 27;

enum Layout : int { kFullLayout = 0, kAlternativeLayout = 1 };

// ---- Unaligned little-endian loads -------------------------------------------

template <class T>
inline T loadAt(const uint8_t* base, size_t index) {
  T v;
  std::memcpy(&v, base + index * sizeof(T), sizeof(T));
  return v;
}

// A counted array of u16 in a mapping.
struct U16List {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint16_t operator[](uint32_t i) const { return loadAt<uint16_t>(data, i); }
  bool empty() const { return size == 0; }
};

// ---- Mapping --------------------------------------------------------------------

// A whole file mapped read-only and private. Owns the mapping while
// `address` is set; release with unmapModelFile.
struct MappedFile {
  const uint8_t* address = nullptr;
  size_t length = 0;
};

// Maps the whole file at `path` read-only and private into *file. Returns 1,
// or 0 when the path is null or empty, the file cannot be opened or
// examined, is not a regular file, is empty or cannot be mapped (then *file
// is left empty). The descriptor is closed in every case.
int32_t mapModelFile(const char* path, MappedFile* file);

// Unmaps and empties *file; an empty one is left as it is.
void unmapModelFile(MappedFile* file);

// ---- Syllable model ("phonetic.bin") -------------------------------------------

// The syllable language model's tables (views into the mapping).
struct PhoneticModel {
  int32_t phoneticCount = 0;                // syllable ids 0..phoneticCount-1
  const uint8_t* bigram = nullptr;          // i16 [512][512]: s after b at [b][s]
  const uint8_t* backoff = nullptr;         // i16 [512][512]: context (a, b) at [a][b]
  const uint8_t* trigramOffsets = nullptr;  // u32 [262145], monotonic, last = trigramCount
  const uint8_t* trigramNext = nullptr;     // u16 [trigramCount], ascending per context, < phoneticCount
  const uint8_t* trigramScore = nullptr;    // i16 [trigramCount]
  uint32_t trigramCount = 0;
};

// Score of syllable s after the context (a, b) (b the last syllable), in
// 1/512 units: the trigram entry when the context lists s, else back-off
// plus bigram. Ids must be below 512 (every id the models hold is).
int32_t syllableScore(const PhoneticModel& model, uint32_t a, uint32_t b, uint32_t s);

// The score of the end of input after (a, b): syllableScore(a, b, 0).
inline int32_t endScore(const PhoneticModel& model, uint32_t a, uint32_t b) {
  return syllableScore(model, a, b, kBoundarySyllable);
}

// Validates `file` as "phonetic.bin"; on success fills `model` and appends
// each syllable's spellings (ids 1..) to the two lists, which the caller
// seeds with the boundary syllable's empty spelling. False on any fault.
bool loadPhoneticModel(const MappedFile& file, PhoneticModel* model, std::vector<std::string>* fullSpellings,
                       std::vector<std::string>* alternativeSpellings);

// ---- Character model ("characters.bin") ------------------------------------------

// Reading record: a syllable reading with its spelling in each layout. The
// offset of a spelling of length 0 is never read and may hold anything.
struct ReadingRecord {
  uint16_t fullOffset;  // into spelling bytes
  uint8_t fullLength;   // 0: no spelling in this layout
  uint8_t alternativeLength;
  uint16_t alternativeOffset;
  uint8_t unused[2];
};
static_assert(sizeof(ReadingRecord) == 8);

// Word trie node: edges [edgeBegin, edgeEnd) of the edge arrays, and the
// word-character indexes [charBegin, charEnd) when the node ends a word.
struct WordNode {
  uint32_t edgeBegin, edgeEnd, charBegin, charEnd;
};
static_assert(sizeof(WordNode) == 16);

// Fuzzy spelling table records. A node's first edge (first target) is never
// read when it has no edges (targets) and may then hold anything.
struct FuzzyNode {
  uint32_t firstEdge;
  uint32_t firstTarget;
  uint16_t targetCount;
  uint8_t edgeCount;
  uint8_t unused;
};
static_assert(sizeof(FuzzyNode) == 12);
struct FuzzyEdge {
  uint8_t letter;  // 0..25
  uint8_t unused[3];
  uint32_t child;  // 0: no child
};
static_assert(sizeof(FuzzyEdge) == 8);
struct FuzzyTarget {
  uint16_t syllable;  // < phoneticCount
  uint8_t edits;
  uint8_t unused;
  float cost;  // finite
};
static_assert(sizeof(FuzzyTarget) == 8);

// One layout's fuzzy spelling table: walking typed letters from node 0 over
// edges reaches nodes whose targets name syllables those letters may be a
// misspelling of. At least one node; every edge and target range, child and
// syllable id is checked at load.
struct FuzzyTable {
  const uint8_t* nodes = nullptr;
  const uint8_t* edges = nullptr;
  const uint8_t* targets = nullptr;
  uint32_t nodeCount = 0, edgeCount = 0, targetCount = 0;

  // Records by index; the index must be below the matching count (every
  // index stored in the table is).
  FuzzyNode node(uint32_t i) const { return loadAt<FuzzyNode>(nodes, i); }
  FuzzyEdge edge(uint32_t i) const { return loadAt<FuzzyEdge>(edges, i); }
  FuzzyTarget target(uint32_t i) const { return loadAt<FuzzyTarget>(targets, i); }
  // The child of `node` over letter index 0..25 (the first matching edge),
  // 0 when none.
  uint32_t child(uint32_t node, uint32_t letter) const;
};

// The character model: header values and views of its arrays.
struct CharacterModel {
  uint64_t totalCount = 0, startCount = 0, ngramCount = 0;
  uint32_t readingCount = 0;      // R
  uint32_t spellingLength = 0;    // S
  uint32_t charReadingCount = 0;  // G
  uint32_t wordNodeCount = 0;     // W (0: no words)
  uint32_t wordEdgeCount = 0;     // X
  uint32_t wordOffsetCount = 0;   // K
  uint32_t wordReadingCount = 0;  // L

  const uint8_t* ngramKeys = nullptr;           // u64 [N], ascending
  const uint8_t* ngramCounts = nullptr;         // u32 [N]
  const uint8_t* readings = nullptr;            // ReadingRecord [R]
  const uint8_t* spellingBytes = nullptr;       // [S]
  const uint8_t* primaryReading = nullptr;      // u16 [27648]
  const uint8_t* readingOffsets = nullptr;      // u32 [27649], monotonic, <= G
  const uint8_t* charReadings = nullptr;        // u16 [G]
  const uint8_t* wordNodes = nullptr;           // WordNode [W]
  const uint8_t* wordEdgeChars = nullptr;       // u32 [X], ascending per node
  const uint8_t* wordEdgeTargets = nullptr;     // i32 [X], < W (negative: none)
  const uint8_t* wordReadingOffsets = nullptr;  // u32 [K], monotonic, <= L
  const uint8_t* wordReadings = nullptr;        // u16 [L]

  FuzzyTable fuzzy[2];  // [kFullLayout], [kAlternativeLayout]
};

// Validates `file` as "characters.bin" against a syllable model of
// `phoneticCount` syllables (fuzzy targets must name one of them); on
// success fills `model`. False on any fault.
bool loadCharacterModel(const MappedFile& file, int32_t phoneticCount, CharacterModel* model);

// -- Readings --

// The spelling of `reading` in the layout; empty when the reading index is
// R or more or it has no spelling there.
std::string_view readingSpelling(const CharacterModel& model, uint32_t reading, Layout layout);

// True for code points U+3400..U+9FFF, the ones with per-character tables.
inline bool hasCharacterTables(uint32_t cp) { return cp >= kCjkFirst && cp <= kCjkLast; }

// The reading used for a character outside any matched word; kNoReading
// outside U+3400..U+9FFF. The value may be R or more (no spelling).
uint32_t primaryReading(const CharacterModel& model, uint32_t cp);

// Every reading of the character (each may be R or more); empty outside
// U+3400..U+9FFF or when it has none.
U16List characterReadings(const CharacterModel& model, uint32_t cp);

// -- Word trie (node 0 the root) --

// The node record; a node index of W or more (or negative) gives an empty
// node (no edges, no word).
WordNode wordNode(const CharacterModel& model, int32_t node);

// The child of `node` over code point `cp` (binary search of its edges);
// -1 when there is none or its stored target is negative.
int32_t wordChild(const CharacterModel& model, int32_t node, uint32_t cp);

// The readings of word-character index k (from a node's [charBegin,
// charEnd)), preferred first; empty when k + 1 >= K.
U16List wordCharacterReadings(const CharacterModel& model, uint32_t k);

// The longest word of the trie that `cps[0..count)` starts with: its node,
// or -1 when no prefix is a word. *length gets the word's character count.
int32_t longestWord(const CharacterModel& model, const uint32_t* cps, size_t count, size_t* length);

// -- Character n-grams --

// The stored count of an n-gram key (c; c | p << 16; c | p << 16 | q << 32),
// 0 when absent.
uint64_t ngramCountOf(const CharacterModel& model, uint64_t key);

// Natural-log score of a character text under the interpolated trigram
// counts, start '^' '^' and end '$' included (n + 1 terms). Double
// precision; any code points may be given.
double characterScore(const CharacterModel& model, const uint32_t* cps, size_t count);

}  // namespace vexo::keyrec

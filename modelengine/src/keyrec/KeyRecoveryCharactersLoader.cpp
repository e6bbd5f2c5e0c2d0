// Validates "characters.bin": header, array extents in file order, and
// every stored index the accessors follow (reading and spelling ranges,
// word-trie edges, children and character ranges, fuzzy-table ranges,
// children and syllable ids).
#include <cmath>

#include "keyrec/KeyRecoveryModels.h"

namespace vexo::keyrec {
namespace {

// Walks the body, handing out each array after checking it ends inside the
// file.
class Cursor {
 public:
  explicit Cursor(const MappedFile& file) : file_(file), at_(kCharactersHeaderBytes) {}

  // `count` elements of `size` bytes; null when they run past the end.
  const uint8_t* take(uint64_t count, size_t size) {
    if (failed_ || count > (file_.length - at_) / size) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* p = file_.address + at_;
    at_ += static_cast<size_t>(count) * size;
    return p;
  }
  void align() {
    const size_t aligned = (at_ + 7) & ~size_t{7};
    if (aligned > file_.length) failed_ = true;
    else at_ = aligned;
  }
  bool failed() const { return failed_; }
  bool atEnd() const { return !failed_ && at_ == file_.length; }

 private:
  const MappedFile& file_;
  size_t at_;
  bool failed_ = false;
};

bool monotonicWithin(const uint8_t* offsets, uint64_t count, uint32_t limit) {
  uint32_t previous = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t v = loadAt<uint32_t>(offsets, i);
    if (v > limit || (i > 0 && v < previous)) return false;
    previous = v;
  }
  return true;
}

// A range of `count` elements from `first` lies within `size` elements. An
// empty range is never read, so its start may hold anything: a writer need
// not tidy it for a missing spelling or a node without edges or targets.
bool rangeWithin(uint32_t first, uint32_t count, uint32_t size) {
  return count == 0 || (first <= size && size - first >= count);
}

bool readingsValid(const CharacterModel& m) {
  for (uint32_t i = 0; i < m.readingCount; ++i) {
    const ReadingRecord r = loadAt<ReadingRecord>(m.readings, i);
    if (!rangeWithin(r.fullOffset, r.fullLength, m.spellingLength)) return false;
    if (!rangeWithin(r.alternativeOffset, r.alternativeLength, m.spellingLength)) return false;
  }
  return true;
}

bool wordTrieValid(const CharacterModel& m) {
  for (uint32_t i = 0; i < m.wordNodeCount; ++i) {
    const WordNode n = loadAt<WordNode>(m.wordNodes, i);
    if (n.edgeBegin > n.edgeEnd || n.edgeEnd > m.wordEdgeCount) return false;
    if (n.charBegin > n.charEnd) return false;
    // Character k reads word_reading_offsets[k + 1].
    if (n.charBegin < n.charEnd && (m.wordOffsetCount == 0 || n.charEnd > m.wordOffsetCount - 1)) return false;
  }
  for (uint32_t e = 0; e < m.wordEdgeCount; ++e) {
    const int32_t child = loadAt<int32_t>(m.wordEdgeTargets, e);
    if (child >= 0 && static_cast<uint32_t>(child) >= m.wordNodeCount) return false;
  }
  return monotonicWithin(m.wordReadingOffsets, m.wordOffsetCount, m.wordReadingCount);
}

bool fuzzyTableValid(const FuzzyTable& t, int32_t phoneticCount) {
  for (uint32_t i = 0; i < t.nodeCount; ++i) {
    const FuzzyNode n = t.node(i);
    if (!rangeWithin(n.firstEdge, n.edgeCount, t.edgeCount)) return false;
    if (!rangeWithin(n.firstTarget, n.targetCount, t.targetCount)) return false;
  }
  for (uint32_t i = 0; i < t.edgeCount; ++i)
    if (t.edge(i).child >= t.nodeCount) return false;
  for (uint32_t i = 0; i < t.targetCount; ++i) {
    const FuzzyTarget target = t.target(i);
    if (target.syllable >= phoneticCount || !std::isfinite(target.cost)) return false;
  }
  return true;
}

bool takeFuzzyTable(Cursor& cursor, const uint8_t* counts, FuzzyTable* t) {
  t->nodeCount = loadAt<uint32_t>(counts, 0);
  t->edgeCount = loadAt<uint32_t>(counts, 1);
  t->targetCount = loadAt<uint32_t>(counts, 2);
  if (t->nodeCount == 0) return false;
  t->nodes = cursor.take(t->nodeCount, sizeof(FuzzyNode));
  cursor.align();
  t->edges = cursor.take(t->edgeCount, sizeof(FuzzyEdge));
  cursor.align();
  t->targets = cursor.take(t->targetCount, sizeof(FuzzyTarget));
  cursor.align();
  return !cursor.failed();
}

}  // namespace

bool loadCharacterModel(const MappedFile& file, int32_t phoneticCount, CharacterModel* model) {
  if (file.address == nullptr || file.length < kCharactersHeaderBytes) return false;
  const uint8_t* h = file.address;
  if (std::memcmp(h, "CKC2", 4) != 0 || loadAt<uint32_t>(h + 4, 0) != 2) return false;
  CharacterModel m;
  m.totalCount = loadAt<uint64_t>(h + 88, 0);
  m.startCount = loadAt<uint64_t>(h + 96, 0);
  m.ngramCount = loadAt<uint64_t>(h + 104, 0);
  m.readingCount = loadAt<uint32_t>(h + 112, 0);
  m.spellingLength = loadAt<uint32_t>(h + 116, 0);
  m.charReadingCount = loadAt<uint32_t>(h + 120, 0);
  m.wordNodeCount = loadAt<uint32_t>(h + 124, 0);
  m.wordEdgeCount = loadAt<uint32_t>(h + 128, 0);
  m.wordOffsetCount = loadAt<uint32_t>(h + 132, 0);
  m.wordReadingCount = loadAt<uint32_t>(h + 136, 0);

  Cursor c(file);
  m.ngramKeys = c.take(m.ngramCount, 8);
  m.ngramCounts = c.take(m.ngramCount, 4);
  c.align();
  m.readings = c.take(m.readingCount, sizeof(ReadingRecord));
  m.spellingBytes = c.take(m.spellingLength, 1);
  c.align();
  m.primaryReading = c.take(kCjkCount, 2);
  c.align();
  m.readingOffsets = c.take(kCjkCount + 1, 4);
  c.align();
  m.charReadings = c.take(m.charReadingCount, 2);
  c.align();
  m.wordNodes = c.take(m.wordNodeCount, sizeof(WordNode));
  m.wordEdgeChars = c.take(m.wordEdgeCount, 4);
  c.align();
  m.wordEdgeTargets = c.take(m.wordEdgeCount, 4);
  c.align();
  m.wordReadingOffsets = c.take(m.wordOffsetCount, 4);
  c.align();
  m.wordReadings = c.take(m.wordReadingCount, 2);
  c.align();
  if (c.failed()) return false;
  if (!takeFuzzyTable(c, h + 140, &m.fuzzy[kFullLayout])) return false;
  if (!takeFuzzyTable(c, h + 152, &m.fuzzy[kAlternativeLayout])) return false;
  if (!c.atEnd()) return false;

  if (!readingsValid(m)) return false;
  if (!monotonicWithin(m.readingOffsets, kCjkCount + 1, m.charReadingCount)) return false;
  if (!wordTrieValid(m)) return false;
  for (const FuzzyTable& t : m.fuzzy)
    if (!fuzzyTableValid(t, phoneticCount)) return false;
  *model = m;
  return true;
}

}  // namespace vexo::keyrec

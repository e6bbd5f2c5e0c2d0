// Read accessors of the two key-recovery models, and file mapping.
#include "keyrec/KeyRecoveryModels.h"

#include <cmath>

#include "ModelFile.h"

namespace vexo::keyrec {

int32_t mapModelFile(const char* path, MappedFile* file) {
  *file = MappedFile{};
  if (path == nullptr || *path == '\0') return 0;
  size_t length = 0;
  const int fd = modelfile::openWithLength(path, &length);
  if (fd < 0) return 0;
  const uint8_t* map = modelfile::mapAndClose(fd, length);  // closes fd; refuses length 0
  if (map == nullptr) return 0;
  file->address = map;
  file->length = length;
  return 1;
}

void unmapModelFile(MappedFile* file) {
  modelfile::unmap(file->address, file->length);
  *file = MappedFile{};
}

int32_t syllableScore(const PhoneticModel& model, uint32_t a, uint32_t b, uint32_t s) {
  const size_t c = size_t{a} * kSyllableSlots + b;
  const uint32_t begin = loadAt<uint32_t>(model.trigramOffsets, c);
  const uint32_t end = loadAt<uint32_t>(model.trigramOffsets, c + 1);
  if (begin < end) {
    uint32_t lo = begin, hi = end;  // first entry not less than s
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (loadAt<uint16_t>(model.trigramNext, mid) < s) lo = mid + 1;
      else hi = mid;
    }
    if (lo < end && loadAt<uint16_t>(model.trigramNext, lo) == s) return loadAt<int16_t>(model.trigramScore, lo);
  }
  return int32_t{loadAt<int16_t>(model.backoff, c)} +
         int32_t{loadAt<int16_t>(model.bigram, size_t{b} * kSyllableSlots + s)};
}

uint32_t FuzzyTable::child(uint32_t node, uint32_t letter) const {
  if (node >= nodeCount) return 0;
  const FuzzyNode n = this->node(node);
  for (uint32_t e = 0; e < n.edgeCount; ++e) {
    const FuzzyEdge edge = this->edge(n.firstEdge + e);
    if (edge.letter == letter) return edge.child;
  }
  return 0;
}

std::string_view readingSpelling(const CharacterModel& model, uint32_t reading, Layout layout) {
  if (reading >= model.readingCount) return {};
  const ReadingRecord r = loadAt<ReadingRecord>(model.readings, reading);
  const uint32_t offset = layout == kFullLayout ? r.fullOffset : r.alternativeOffset;
  const uint32_t length = layout == kFullLayout ? r.fullLength : r.alternativeLength;
  if (length == 0) return {};
  return {reinterpret_cast<const char*>(model.spellingBytes) + offset, length};
}

uint32_t primaryReading(const CharacterModel& model, uint32_t cp) {
  if (!hasCharacterTables(cp)) return kNoReading;
  return loadAt<uint16_t>(model.primaryReading, cp - kCjkFirst);
}

U16List characterReadings(const CharacterModel& model, uint32_t cp) {
  if (!hasCharacterTables(cp)) return {};
  const uint32_t begin = loadAt<uint32_t>(model.readingOffsets, cp - kCjkFirst);
  const uint32_t end = loadAt<uint32_t>(model.readingOffsets, cp - kCjkFirst + 1);
  if (begin >= end) return {};
  return {model.charReadings + size_t{begin} * 2, end - begin};
}

WordNode wordNode(const CharacterModel& model, int32_t node) {
  if (node < 0 || static_cast<uint32_t>(node) >= model.wordNodeCount) return WordNode{0, 0, 0, 0};
  return loadAt<WordNode>(model.wordNodes, static_cast<size_t>(node));
}

int32_t wordChild(const CharacterModel& model, int32_t node, uint32_t cp) {
  const WordNode n = wordNode(model, node);
  uint32_t lo = n.edgeBegin, hi = n.edgeEnd;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (loadAt<uint32_t>(model.wordEdgeChars, mid) < cp) lo = mid + 1;
    else hi = mid;
  }
  if (lo >= n.edgeEnd || loadAt<uint32_t>(model.wordEdgeChars, lo) != cp) return -1;
  const int32_t child = loadAt<int32_t>(model.wordEdgeTargets, lo);
  return child < 0 ? -1 : child;
}

U16List wordCharacterReadings(const CharacterModel& model, uint32_t k) {
  if (k >= model.wordOffsetCount || model.wordOffsetCount - k < 2) return {};
  const uint32_t begin = loadAt<uint32_t>(model.wordReadingOffsets, k);
  const uint32_t end = loadAt<uint32_t>(model.wordReadingOffsets, k + 1);
  if (begin >= end) return {};
  return {model.wordReadings + size_t{begin} * 2, end - begin};
}

int32_t longestWord(const CharacterModel& model, const uint32_t* cps, size_t count, size_t* length) {
  int32_t node = 0, best = -1;
  *length = 0;
  for (size_t i = 0; i < count; ++i) {
    node = wordChild(model, node, cps[i]);
    if (node < 0) break;
    const WordNode n = wordNode(model, node);
    if (n.charBegin < n.charEnd) {
      best = node;
      *length = i + 1;
    }
  }
  return best;
}

uint64_t ngramCountOf(const CharacterModel& model, uint64_t key) {
  uint64_t lo = 0, hi = model.ngramCount;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (loadAt<uint64_t>(model.ngramKeys, mid) < key) lo = mid + 1;
    else hi = mid;
  }
  if (lo < model.ngramCount && loadAt<uint64_t>(model.ngramKeys, lo) == key)
    return loadAt<uint32_t>(model.ngramCounts, lo);
  return 0;
}

double characterScore(const CharacterModel& model, const uint32_t* cps, size_t count) {
  auto at = [&](size_t i) -> uint64_t {  // position i of '^' '^' c1..cn '$'
    if (i < 2) return kNgramStart;
    if (i - 2 < count) return cps[i - 2];
    return kNgramEnd;
  };
  double sum = 0.0;
  for (size_t i = 2; i < count + 3; ++i) {
    const uint64_t q = at(i - 2), p = at(i - 1), c = at(i);
    const double u = (static_cast<double>(ngramCountOf(model, c)) + 0.1) / (static_cast<double>(model.totalCount) + 700.0);
    const double pCount = p == kNgramStart ? static_cast<double>(model.startCount)
                                           : static_cast<double>(ngramCountOf(model, p));
    const double b = (static_cast<double>(ngramCountOf(model, c | p << 16)) + 20.0 * u) / (pCount + 20.0);
    const double qpCount = (q == kNgramStart && p == kNgramStart)
                               ? static_cast<double>(model.startCount)
                               : static_cast<double>(ngramCountOf(model, p | q << 16));
    const double t = (static_cast<double>(ngramCountOf(model, c | p << 16 | q << 32)) + 8.0 * b) / (qpCount + 8.0);
    sum += std::log(t);
  }
  return sum;
}

}  // namespace vexo::keyrec

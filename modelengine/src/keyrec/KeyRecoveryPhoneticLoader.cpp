// Validates "phonetic.bin": spellings, table extents, and every stored
// index the score lookup follows.
#include "keyrec/KeyRecoveryModels.h"

namespace vexo::keyrec {
namespace {

constexpr size_t kMinPhoneticBytes = 16;
constexpr size_t kTableBytes = size_t{kSyllableSlots} * kSyllableSlots * 2;  // one i16 [512][512]
constexpr size_t kOffsetsBytes = kTrigramOffsetCount * 4;

// Reads a length byte and that many letters at *at; false past the end or
// on a bad length or letter.
bool readSpelling(const MappedFile& file, size_t* at, std::string* out) {
  if (*at >= file.length) return false;
  const size_t length = file.address[*at];
  ++*at;
  if (length < 1 || length > kMaxSpellingLetters || file.length - *at < length) return false;
  out->assign(reinterpret_cast<const char*>(file.address) + *at, length);
  *at += length;
  for (char c : *out)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// Offsets monotonic from 0 to the entry count, and each context's entries
// name real syllables in strictly ascending order (the lookup's binary
// search relies on it).
bool trigramsValid(const PhoneticModel& m) {
  if (loadAt<uint32_t>(m.trigramOffsets, 0) != 0) return false;
  if (loadAt<uint32_t>(m.trigramOffsets, kTrigramOffsetCount - 1) != m.trigramCount) return false;
  uint32_t begin = 0;
  for (size_t c = 1; c < kTrigramOffsetCount; ++c) {
    const uint32_t end = loadAt<uint32_t>(m.trigramOffsets, c);
    if (end < begin || end > m.trigramCount) return false;
    uint32_t previous = 0;
    for (uint32_t e = begin; e < end; ++e) {
      const uint16_t next = loadAt<uint16_t>(m.trigramNext, e);
      if (next >= m.phoneticCount || (e > begin && next <= previous)) return false;
      previous = next;
    }
    begin = end;
  }
  return true;
}

}  // namespace

bool loadPhoneticModel(const MappedFile& file, PhoneticModel* model, std::vector<std::string>* fullSpellings,
                       std::vector<std::string>* alternativeSpellings) {
  if (file.address == nullptr || file.length < kMinPhoneticBytes) return false;
  if (std::memcmp(file.address, "CKR1", 4) != 0) return false;
  PhoneticModel m;
  m.phoneticCount = loadAt<uint16_t>(file.address + 4, 0);
  if (m.phoneticCount < kMinPhoneticCount || m.phoneticCount > kMaxPhoneticCount) return false;
  fullSpellings->reserve(static_cast<size_t>(m.phoneticCount));
  alternativeSpellings->reserve(static_cast<size_t>(m.phoneticCount));

  size_t at = 6;
  std::string full, alternative;
  for (int32_t id = 1; id < m.phoneticCount; ++id) {
    if (!readSpelling(file, &at, &full) || !readSpelling(file, &at, &alternative)) return false;
    fullSpellings->push_back(full);
    alternativeSpellings->push_back(alternative);
  }

  const size_t p = at;
  if (file.length - p < 2 * kTableBytes + 4) return false;
  m.trigramCount = loadAt<uint32_t>(file.address + p + 2 * kTableBytes, 0);
  if (m.trigramCount > kMaxTrigramCount) return false;
  const size_t tables = 2 * kTableBytes + 4 + kOffsetsBytes;
  if (file.length - p != tables + size_t{m.trigramCount} * 4) return false;
  m.bigram = file.address + p;
  m.backoff = m.bigram + kTableBytes;
  m.trigramOffsets = m.backoff + kTableBytes + 4;
  m.trigramNext = m.trigramOffsets + kOffsetsBytes;
  m.trigramScore = m.trigramNext + size_t{m.trigramCount} * 2;
  if (!trigramsValid(m)) return false;
  *model = m;
  return true;
}

}  // namespace vexo::keyrec

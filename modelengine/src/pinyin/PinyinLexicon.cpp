// Loads the reading lexicon, looks spellings up, and checks that a key
// string can be spelled as a given character sequence.
#include "pinyin/PinyinLexicon.h"

#include "MappedModel.h"

namespace {

using namespace vexo::modelfile;

// Keys compare as big-endian numbers: plain byte order, with a spelling
// (padded with zeros) before its extensions.
uint64_t keyValue(const uint8_t* key) {
  uint64_t v = 0;
  for (int i = 0; i < VEXO_PLX_KEY_BYTES; ++i) v = (v << 8) | key[i];
  return v;
}

struct LexiconHeader {
  uint32_t sections, entryCount;
};

// Where the entries end and the token area starts.
uint64_t entriesEnd(const LexiconHeader& h) {
  return VEXO_PLX_HEADER_BYTES + 8ull * h.sections + static_cast<uint64_t>(VEXO_PLX_ENTRY_BYTES) * h.entryCount;
}

bool lexiconLengthAccepted(size_t length) { return length >= VEXO_PLX_HEADER_BYTES + 3 * 8; }

// The magic, the counts, and room for the section table and the entries.
bool readLexiconHeader(const uint8_t* map, size_t length, LexiconHeader* h) {
  if (std::memcmp(map, "VEXOPLX1", 8) != 0 && std::memcmp(map, "VEXOPLX2", 8) != 0) return false;
  h->sections = readU32(map + 8);
  if (h->sections != 3 && h->sections != 4) return false;
  h->entryCount = readU32(map + 12);
  return entriesEnd(*h) <= length;
}

bool buildLexicon(VexoPinyinLexicon* x, const LexiconHeader& h) {
  const uint8_t* map = x->map;
  x->sections = h.sections;
  x->entry_count = h.entryCount;
  for (uint32_t s = 0; s < x->sections; ++s) {
    x->section_start[s] = readU32(map + VEXO_PLX_HEADER_BYTES + 8 * s);
    x->section_entries[s] = readU32(map + VEXO_PLX_HEADER_BYTES + 8 * s + 4);
    if (static_cast<uint64_t>(x->section_start[s]) + x->section_entries[s] > x->entry_count) return false;
  }
  const uint64_t tokenArea = entriesEnd(h);
  x->entries = map + VEXO_PLX_HEADER_BYTES + 8 * x->sections;
  x->tokens = map + tokenArea;
  // An odd last byte holds no whole id.
  x->token_count = (x->map_length - tokenArea) / 2;
  for (uint32_t e = 0; e < x->entry_count; ++e) {
    const uint8_t* entry = x->entries + static_cast<size_t>(e) * VEXO_PLX_ENTRY_BYTES;
    if (static_cast<uint64_t>(readU32(entry + 8)) + readU32(entry + 12) > x->token_count) return false;
  }
  return true;
}

constexpr MappedFormat<VexoPinyinLexicon, LexiconHeader> kLexiconFormat{
    lexiconLengthAccepted, readLexiconHeader, buildLexicon};

}  // namespace

namespace vexo::p2h {

LexiconMatch lexiconLookup(const VexoPinyinLexicon* x, uint32_t section, const uint8_t* keys, int32_t length) {
  if (section >= x->sections || length < 1 || length >= VEXO_PLX_KEY_BYTES) return {};
  uint8_t buffer[VEXO_PLX_KEY_BYTES] = {};
  std::memcpy(buffer, keys, static_cast<size_t>(length));
  const uint64_t wanted = keyValue(buffer);
  uint64_t low = x->section_start[section], high = low + x->section_entries[section];
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    const uint8_t* entry = x->entries + mid * VEXO_PLX_ENTRY_BYTES;
    const uint64_t probe = keyValue(entry);
    if (probe < wanted) {
      low = mid + 1;
    } else if (probe > wanted) {
      high = mid;
    } else {
      return {x->tokens + 2 * static_cast<size_t>(readU32(entry + 8)), readU32(entry + 12)};
    }
  }
  return {};
}

}  // namespace vexo::p2h

extern "C" VexoPinyinLexicon* vexo_p2h_lexicon_load(const char* path) {
  return loadMappedModel(path, kLexiconFormat);
}

extern "C" void vexo_p2h_lexicon_free(VexoPinyinLexicon* lexicon) { freeMappedModel(lexicon); }

extern "C" uint8_t vexo_p2h_lexicon_check(const VexoPinyinLexicon* lexicon, uint32_t mode, const char* keys,
                                          size_t key_length, const int32_t* tokens, size_t token_count) {
  constexpr size_t kMaxKeys = 127;
  if (mode > 1 || key_length < 1 || key_length > kMaxKeys) return 0;
  if (lexicon == nullptr || keys == nullptr || tokens == nullptr) return 0;
  if (token_count < 1 || token_count > key_length) return 0;
  const int32_t shortest = mode == 1 ? 2 : 1, longest = mode == 1 ? 2 : 6;
  const auto* bytes = reinterpret_cast<const uint8_t*>(keys);
  const auto n = static_cast<int32_t>(key_length);
  bool reachable[kMaxKeys + 1] = {true};
  for (size_t t = 0; t < token_count; ++t) {
    bool next[kMaxKeys + 1] = {};
    bool any = false;
    for (int32_t i = 0; i < n; ++i) {
      if (!reachable[i]) continue;
      for (int32_t span = shortest; span <= longest && i + span <= n; ++span) {
        if (vexo::p2h::lexiconLookup(lexicon, mode, bytes + i, span).contains(tokens[t])) {
          next[i + span] = true;
          any = true;
        }
      }
    }
    if (!any) return 0;
    std::memcpy(reachable, next, sizeof reachable);
  }
  return reachable[n] ? 1 : 0;
}

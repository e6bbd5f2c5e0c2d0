// The reading lexicon's loaded state and its section lookup, shared by the
// lexicon's loader and check and by the decoder's search. Everything points
// into the read-only file mapping; entries and token ids are unaligned and
// read with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexo_modelengine.h"

#define VEXO_PLX_HEADER_BYTES 16
#define VEXO_PLX_ENTRY_BYTES 16
#define VEXO_PLX_MAX_SECTIONS 4
#define VEXO_PLX_KEY_BYTES 8

struct VexoPinyinLexicon {
  const uint8_t* map;
  size_t map_length;
  uint32_t sections;  // 3 or 4
  uint32_t section_start[VEXO_PLX_MAX_SECTIONS];
  uint32_t section_entries[VEXO_PLX_MAX_SECTIONS];
  const uint8_t* entries;  // entry_count x 16 bytes
  uint32_t entry_count;
  const uint8_t* tokens;   // token_count little-endian u16 ids
  uint64_t token_count;
};

namespace vexo::p2h {

// The token list of one lexicon entry; empty when the spelling is absent.
struct LexiconMatch {
  const uint8_t* tokens = nullptr;
  uint32_t count = 0;

  int32_t token(uint32_t i) const {
    uint16_t id;
    std::memcpy(&id, tokens + 2 * static_cast<size_t>(i), 2);
    return id;
  }
  bool contains(int32_t id) const {
    for (uint32_t i = 0; i < count; ++i)
      if (token(i) == id) return true;
    return false;
  }
};

// Binary search of `section` (below the lexicon's section count) for the
// spelling keys[0..length), length 1..7. An entry without tokens counts as
// no match.
LexiconMatch lexiconLookup(const VexoPinyinLexicon* lexicon, uint32_t section, const uint8_t* keys, int32_t length);

}  // namespace vexo::p2h

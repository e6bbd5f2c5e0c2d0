// Writes reading lexicon files ("VEXOPLX1" / "VEXOPLX2"): sections of
// spellings, each with the target ids it may be read as.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FileBytes.h"

namespace vexo::modelgen {

struct LexiconEntry {
  std::string key;              // 1..8 bytes
  std::vector<int32_t> tokens;  // ids 0..65535
};
using LexiconSection = std::vector<LexiconEntry>;

// The header (section count = sections.size(), written as given so that
// tests can write 2 or 5), the section table, the entries of every section
// sorted by key, then the token area in entry order. Throws
// std::invalid_argument for a key of 0 or more than 8 bytes, a key twice in
// one section or an id outside 0..65535.
Bytes writeLexicon(const std::vector<LexiconSection>& sections, const char* magic = "VEXOPLX1");

}  // namespace vexo::modelgen

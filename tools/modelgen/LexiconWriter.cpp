// Reading lexicon files built in memory.
#include "LexiconWriter.h"

#include <algorithm>
#include <stdexcept>

namespace vexo::modelgen {

Bytes writeLexicon(const std::vector<LexiconSection>& sections, const char* magic) {
  std::vector<LexiconSection> sorted = sections;
  for (auto& section : sorted) {
    // Plain byte order puts a spelling before its extensions, as the
    // zero-padded big-endian comparison of the reader does.
    std::sort(section.begin(), section.end(), [](const LexiconEntry& a, const LexiconEntry& b) {
      return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
                                          [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
    });
    for (size_t i = 0; i < section.size(); ++i) {
      if (section[i].key.empty() || section[i].key.size() > 8) throw std::invalid_argument("key of 1 to 8 bytes");
      if (i > 0 && section[i].key == section[i - 1].key) throw std::invalid_argument("repeated key " + section[i].key);
      for (int32_t id : section[i].tokens)
        if (id < 0 || id > 65535) throw std::invalid_argument("id outside 0..65535");
    }
  }
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(magic[i]));
  uint32_t entries = 0;
  for (const auto& section : sorted) entries += static_cast<uint32_t>(section.size());
  appendU32(out, static_cast<uint32_t>(sorted.size()));
  appendU32(out, entries);
  uint32_t start = 0;
  for (const auto& section : sorted) {
    appendU32(out, start);
    appendU32(out, static_cast<uint32_t>(section.size()));
    start += static_cast<uint32_t>(section.size());
  }
  uint32_t offset = 0;
  for (const auto& section : sorted)
    for (const auto& entry : section) {
      // Zero padding after the spelling.
      for (size_t i = 0; i < 8; ++i) out.push_back(i < entry.key.size() ? static_cast<uint8_t>(entry.key[i]) : 0);
      appendU32(out, offset);
      appendU32(out, static_cast<uint32_t>(entry.tokens.size()));
      offset += static_cast<uint32_t>(entry.tokens.size());
    }
  for (const auto& section : sorted)
    for (const auto& entry : section)
      for (int32_t id : entry.tokens) {
        out.push_back(static_cast<uint8_t>(id & 0xff));
        out.push_back(static_cast<uint8_t>(id >> 8));
      }
  return out;
}

}  // namespace vexo::modelgen

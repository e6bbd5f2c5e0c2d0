#include "screenwords/WordIndexEntry.h"

#include <functional>

namespace vexo {

std::size_t WordIndexEntryHash::operator()(const WordIndexEntry& entry) const {
  const std::size_t code = std::hash<std::string>{}(entry.code);
  return code ^ (std::hash<std::string>{}(entry.word) + 0x9e3779b97f4a7c15ull + (code << 6) + (code >> 2));
}

}  // namespace vexo

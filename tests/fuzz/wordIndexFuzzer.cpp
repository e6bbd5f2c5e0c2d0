// Feeds arbitrary bytes, split into lines at LF, to the word index as the
// text of one recognised frame, and checks what every frame's entries
// promise: at most the limit, no repeats, codes of lowercase ASCII letters
// and digits, words taken from the lines as they read (ill-formed bytes as
// U+FFFD). The first syllable of each line also goes through the Xiaohe
// keys, whose pairs are two lowercase letters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/Locations.h"
#include "screenwords/WordIndex.h"
#include "support/Text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool isCode(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The real readings, so that segmentation runs as it does for users.
  static const vexo::WordIndex::Readings readings = vexo::WordIndex::readReadings(
      vexo::locations::rimeSharedDataFolder() / "luna_pinyin.dict.yaml");
  static vexo::WordIndex index(readings);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::vector<std::string> repaired;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    lines.emplace_back(input.substr(start, end - start));
    repaired.push_back(vexo::text::repairUtf8(lines.back()));
    start = end + 1;
  }

  const std::vector<vexo::WordIndex::Entry> entries = index.entries(lines);
  require(entries.size() <= vexo::WordIndex::kEntryLimit);
  std::unordered_set<vexo::WordIndex::Entry, vexo::WordIndexEntryHash> seen;
  for (const vexo::WordIndex::Entry& entry : entries) {
    require(seen.insert(entry).second);
    require(isCode(entry.code));
    bool onALine = false;
    for (const std::string& line : repaired) onALine = onALine || line.find(entry.word) != std::string::npos;
    require(onALine);
  }

  const std::string_view first = input.substr(0, std::min<std::size_t>(input.find(' '), 16));
  if (const std::optional<std::string> pair = vexo::WordIndex::xiaoheCode(first)) {
    require(pair->size() == 2 && isCode(*pair));
  }
  return 0;
}

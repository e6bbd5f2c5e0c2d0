// Feeds arbitrary bytes to the learned-dictionary snapshot reader and checks
// what it accepts: the value ranges, the writer's round trip, the merge with
// itself and the deletion mark. Any exception but AppError is a fault.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AppError.h"
#include "library/learned/LearnedDictionary.h"

namespace {

using vexo::LearnedDictionary;
using vexo::LearnedWord;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkAccepted(const LearnedDictionary& dictionary) {
  require(!dictionary.name.empty());
  for (const LearnedWord& word : dictionary.words) {
    require(word.commits >= -2147483647 && word.commits <= 2147483647);
    require(std::isfinite(word.weight) && !(word.weight < 0));
    require(word.tick <= dictionary.tick);
    LearnedWord::validate(word.text, word.code);  // throws AppError: a fault here
  }

  // The writer's output reads back to the same dictionary, sorted, and is
  // a fixed point.
  const std::string written = dictionary.snapshotData("fuzz");
  const LearnedDictionary reread = LearnedDictionary::fromSnapshot(written, dictionary.name);
  LearnedDictionary sorted = dictionary;
  std::stable_sort(sorted.words.begin(), sorted.words.end(), LearnedWord::sortsBefore);
  require(reread == sorted);
  require(reread.snapshotData("fuzz") == written);

  // Merging a dictionary with itself changes nothing.
  require(LearnedDictionary::merged(std::vector{dictionary, dictionary}) == dictionary);

  // The deletion mark: either it marks and the result still reads back and
  // wins the merge, or it refuses and changes nothing.
  if (dictionary.words.empty()) return;
  LearnedDictionary marked = dictionary;
  const std::string text = dictionary.words.front().text;
  bool changed = false;
  try {
    changed = marked.markWordDeleted(text);
  } catch (const vexo::AppError&) {
    require(marked == dictionary);
    return;
  }
  if (!changed) {
    require(marked == dictionary);
    return;
  }
  require(marked.tick == dictionary.tick + 1);
  const LearnedDictionary markedRead =
      LearnedDictionary::fromSnapshot(marked.snapshotData("editor"), dictionary.name);
  const LearnedDictionary merged = LearnedDictionary::merged(std::vector{dictionary, markedRead});
  for (const LearnedWord& word : merged.words) {
    if (word.text == text) require(word.commits < 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LearnedDictionary dictionary;
  try {
    dictionary = LearnedDictionary::fromSnapshot(bytes, std::nullopt);
  } catch (const vexo::AppError& error) {
    require(!error.message().empty());
    return 0;
  }
  checkAccepted(dictionary);
  return 0;
}

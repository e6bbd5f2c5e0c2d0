// The plain computations of LibraryOperations over learned-word snapshots:
// one merged dictionary per name, the word list, the deletion snapshots.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/learned/LearnedDictionary.h"
#include "library/LibraryOperations.h"
#include "library/LibraryPolicy.h"
#include "support/Text.h"

namespace vexo {

std::vector<LearnedDictionary> LibraryOperations::loadLearnedDictionaries(const FilesMap& files) {
  std::map<std::string, std::vector<LearnedDictionary>, text::NfcLess> groups;
  for (const auto& [path, file] : files) {
    std::optional<std::string> name = library::learnedDictionaryName(path);
    if (!name) continue;
    LearnedDictionary dictionary = LearnedDictionary::fromSnapshot(file.data, *name);
    groups[std::move(*name)].push_back(std::move(dictionary));
  }
  return mergeGroups(groups);
}

std::vector<LearnedDictionary> LibraryOperations::mergeGroups(
    const std::map<std::string, std::vector<LearnedDictionary>, text::NfcLess>& groups) {
  std::vector<LearnedDictionary> merged;
  merged.reserve(groups.size());
  for (const auto& [name, group] : groups) merged.push_back(LearnedDictionary::merged(group));
  return merged;
}

std::vector<std::string> LibraryOperations::learnedWords(const FilesMap& files) {
  // Keyed by the NFC form: canonically equivalent spellings are one word,
  // and byte order of NFC keys is the text order ties are listed in.
  std::map<std::string, std::int64_t> counts;
  for (const LearnedDictionary& dictionary : loadLearnedDictionaries(files)) {
    for (const LearnedWord& word : dictionary.words) {
      if (word.commits < 0) continue;  // a deletion mark
      auto [it, added] = counts.try_emplace(text::nfc(word.text), word.commits);
      if (!added) it->second = std::max(it->second, word.commits);
    }
  }
  std::vector<std::pair<std::string, std::int64_t>> ranked(counts.begin(), counts.end());
  // Stable over the map's text order: equal counts stay in text order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> texts;
  texts.reserve(ranked.size());
  for (auto& entry : ranked) texts.push_back(std::move(entry.first));
  return texts;
}

FilesMap LibraryOperations::deletingWord(std::string_view word, const FilesMap& files,
                                         std::string_view editorID) {
  FilesMap result = files;
  for (LearnedDictionary& dictionary : loadLearnedDictionaries(files)) {
    if (!dictionary.markWordDeleted(word)) continue;
    // The merge of every snapshot of the dictionary, so the editor snapshot
    // carries all its words; a later deletion replaces it under this path.
    std::string path = std::string(library::kLearnedPrefix) + std::string(editorID) + "/" +
                       dictionary.name + ".userdb.txt";
    result.insert_or_assign(std::move(path), LibraryFile{dictionary.snapshotData(editorID), false});
  }
  return result;
}

}  // namespace vexo

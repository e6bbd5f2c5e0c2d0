// Reads the Rime data the key-recovery models are generated from: the
// "luna_pinyin" dictionary (texts with their pinyin readings and weights)
// and "essay.txt" (word frequencies).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vexo::modelgen {

// One dictionary line: a text of one or more characters, its syllables
// (lowercase pinyin, one per character) and its relative weight (1.0 when the
// line gives none; a percentage is read as a fraction).
struct DictionaryEntry {
  std::u32string text;
  std::vector<std::string> syllables;
  double weight = 1.0;
};

// The entries of a ".dict.yaml" (after its "..." line), in file order.
// Lines whose reading count differs from their character count, or with
// characters outside Unicode, are skipped. Throws std::runtime_error when the
// file cannot be read.
std::vector<DictionaryEntry> readDictionary(const std::filesystem::path& path);

struct EssayWord {
  std::u32string text;
  double frequency;
};

// The "text<TAB>frequency" lines of "essay.txt". Throws std::runtime_error
// when the file cannot be read.
std::vector<EssayWord> readEssay(const std::filesystem::path& path);

// Decodes UTF-8; false on a malformed sequence.
bool decodeUtf8(std::string_view text, std::u32string* out);

}  // namespace vexo::modelgen

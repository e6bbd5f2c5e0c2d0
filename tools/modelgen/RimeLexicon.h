// Builds the pinyin decoder's reading lexicon and the models' vocabulary
// from Rime's luna_pinyin dictionary: full pinyin syllables in section 0,
// their Xiaohe codes in section 1, an empty section 2. Characters become
// target ids through a vocabulary made from the same dictionary, and the
// vocabulary file gives those ids to the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileBytes.h"
#include "KeyRecoveryModelGenerator.h"

namespace vexo::modelgen {

// Target ids 3..12287 for characters (0..2 and 12288.. have other uses).
struct RimeVocabulary {
  std::vector<char32_t> characters;  // characters[id], 0 for ids that are not characters
  std::unordered_map<char32_t, int32_t> ids;

  // The character's id, or -1.
  int32_t id(char32_t c) const;
  // The ids of a UTF-8 text's characters; -1 for one without an id.
  std::vector<int32_t> idsOf(const std::string& utf8) const;
};

// Every character with a one-syllable reading in the dictionary
// ("luna_pinyin.dict.yaml") within U+3400..U+9FFF, ranked: GB 2312
// characters first, then by how often the words of `essayPath` (Rime's
// "essay.txt", word TAB weight) use them when a path is given, then by code
// point; the first 12285 get ids 3, 4, ...
// Throws std::runtime_error when a file cannot be read.
RimeVocabulary rimeVocabulary(const std::filesystem::path& dictPath, const std::filesystem::path& essayPath = {});

// The lexicon of the dictionary's one-character readings for the
// vocabulary's characters (readings weighted 0 are left out). Throws
// std::runtime_error when the dictionary cannot be read.
Bytes buildRimeLexicon(const std::filesystem::path& dictPath, const RimeVocabulary& vocabulary);

// buildRimeLexicon written to `outPath`; throws std::runtime_error.
void writeRimeLexicon(const std::filesystem::path& dictPath, const RimeVocabulary& vocabulary,
                      const std::filesystem::path& outPath);

// The vocabulary file's fixed shape: 12288 texts, 85,613 bytes.
constexpr size_t kVocabularyTokens = 12288;
constexpr size_t kVocabularyFileSize = 85613;

// The vocabulary file: the JSON object {"tokens": [...]} of 12288 texts,
// indexed by id: each character id its character, and texts that are not one
// character for the rest ("<pad>", "<unk>", "<s>" for ids 0 to 2, "" for a
// character id the dictionary left free), so that no other id claims a
// character. Padded with spaces and a final line feed to exactly
// kVocabularyFileSize bytes; throws std::length_error when the JSON alone is
// longer.
std::string vocabularyJson(const RimeVocabulary& vocabulary);

// Writes "PinyinDecoderLexicon.bin" and "ContextTeacher.vocab.json" from
// the same vocabulary into `folder` (created if missing). Throws
// std::runtime_error or std::length_error.
void writeDecoderLexiconFiles(const RimeDataFiles& files, const std::filesystem::path& folder);

}  // namespace vexo::modelgen

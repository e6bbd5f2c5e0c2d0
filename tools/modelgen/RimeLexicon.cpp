// Reading lexicons and the vocabulary file from Rime's dictionary files.
#include "RimeLexicon.h"

#include <iconv.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>

#include "LexiconWriter.h"
#include "RimeSources.h"
#include "XiaoheSpeller.h"
#include "support/Text.h"

namespace vexo::modelgen {
namespace {

constexpr int32_t kFirstId = 3;
constexpr int32_t kEndId = 12288;  // ids from here on are not characters
static_assert(kEndId == kVocabularyTokens);

bool isSyllable(std::string_view s) {
  return !s.empty() && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

struct Reading {
  char32_t character;
  std::string syllable;
};

std::vector<Reading> oneCharacterReadings(const std::filesystem::path& dictPath) {
  std::vector<Reading> readings;
  for (DictionaryEntry& entry : readDictionary(dictPath)) {
    if (entry.text.size() != 1 || entry.text[0] < 0x3400 || entry.text[0] > 0x9fff) continue;
    // A weight of 0 ("0%") marks a reading the dictionary keeps but never
    // offers.
    if (!isSyllable(entry.syllables[0]) || entry.weight == 0.0) continue;
    readings.push_back({entry.text[0], std::move(entry.syllables[0])});
  }
  return readings;
}

// Whether the character is one of GB 2312's: the simplified characters in
// everyday use, which the dictionary (written for traditional text) and its
// essay would otherwise rank below thousands of rare traditional ones.
bool inGb2312(iconv_t cd, char32_t c) {
  char in[4] = {static_cast<char>(c & 0xff), static_cast<char>((c >> 8) & 0xff), static_cast<char>((c >> 16) & 0xff), 0};
  char out[8];
  char* inPtr = in;
  char* outPtr = out;
  size_t inLeft = sizeof in, outLeft = sizeof out;
  const bool ok = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1);
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a failed conversion leaves no state behind
  return ok;
}

}  // namespace

int32_t RimeVocabulary::id(char32_t c) const {
  const auto found = ids.find(c);
  return found == ids.end() ? -1 : found->second;
}

std::vector<int32_t> RimeVocabulary::idsOf(const std::string& utf8) const {
  std::u32string text;
  std::vector<int32_t> out;
  if (!decodeUtf8(utf8, &text)) return out;
  for (char32_t c : text) out.push_back(id(c));
  return out;
}

RimeVocabulary rimeVocabulary(const std::filesystem::path& dictPath, const std::filesystem::path& essayPath) {
  std::set<char32_t> characters;
  for (const Reading& r : oneCharacterReadings(dictPath)) characters.insert(r.character);
  std::map<char32_t, double> uses;
  if (!essayPath.empty())
    for (const EssayWord& word : readEssay(essayPath))
      for (char32_t c : word.text) uses[c] += word.frequency;
  std::vector<char32_t> ranked(characters.begin(), characters.end());
  std::map<char32_t, bool> simplified;
  iconv_t cd = ::iconv_open("GB2312", "UTF-32LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GB2312 converter");
  for (char32_t c : ranked) simplified[c] = inGb2312(cd, c);
  ::iconv_close(cd);
  std::stable_sort(ranked.begin(), ranked.end(), [&](char32_t a, char32_t b) {
    if (simplified[a] != simplified[b]) return simplified[a];
    const auto ua = uses.find(a), ub = uses.find(b);
    return (ua == uses.end() ? 0.0 : ua->second) > (ub == uses.end() ? 0.0 : ub->second);
  });
  RimeVocabulary vocabulary;
  vocabulary.characters.assign(kFirstId, 0);
  for (char32_t c : ranked) {
    if (static_cast<int32_t>(vocabulary.characters.size()) == kEndId) break;
    vocabulary.ids[c] = static_cast<int32_t>(vocabulary.characters.size());
    vocabulary.characters.push_back(c);
  }
  return vocabulary;
}

Bytes buildRimeLexicon(const std::filesystem::path& dictPath, const RimeVocabulary& vocabulary) {
  std::map<std::string, std::set<int32_t>> fullPinyin, xiaohe;
  // Codes per syllable: a few hundred syllables, tens of thousands of readings.
  std::map<std::string, std::vector<std::string>> codesOf;
  for (const Reading& r : oneCharacterReadings(dictPath)) {
    const int32_t id = vocabulary.id(r.character);
    if (id < 0) continue;
    fullPinyin[r.syllable].insert(id);
    auto [codes, added] = codesOf.try_emplace(r.syllable);
    if (added) codes->second = xiaoheCodes(r.syllable);
    for (const std::string& code : codes->second) xiaohe[code].insert(id);
  }
  auto section = [](const std::map<std::string, std::set<int32_t>>& spellings) {
    LexiconSection out;
    for (const auto& [key, ids] : spellings) out.push_back({key, std::vector<int32_t>(ids.begin(), ids.end())});
    return out;
  };
  return writeLexicon({section(fullPinyin), section(xiaohe), {}});
}

void writeRimeLexicon(const std::filesystem::path& dictPath, const RimeVocabulary& vocabulary,
                      const std::filesystem::path& outPath) {
  writeFile(outPath.string(), buildRimeLexicon(dictPath, vocabulary));
}

std::string vocabularyJson(const RimeVocabulary& vocabulary) {
  std::vector<std::string> tokens{"<pad>", "<unk>", "<s>"};
  for (size_t id = tokens.size(); id < kVocabularyTokens; ++id) {
    const char32_t c = id < vocabulary.characters.size() ? vocabulary.characters[id] : 0;
    std::string text;
    if (c != 0) text::appendUtf8(text, c);
    tokens.push_back(std::move(text));
  }
  std::string json = nlohmann::json{{"tokens", tokens}}.dump();
  if (json.size() + 1 > kVocabularyFileSize)
    throw std::length_error("the vocabulary takes " + std::to_string(json.size()) + " bytes, more than the file's " +
                            std::to_string(kVocabularyFileSize));
  json.append(kVocabularyFileSize - json.size() - 1, ' ');
  json.push_back('\n');
  return json;
}

void writeDecoderLexiconFiles(const RimeDataFiles& files, const std::filesystem::path& folder) {
  const RimeVocabulary vocabulary = rimeVocabulary(files.dictionary, files.essay);
  std::filesystem::create_directories(folder);
  writeRimeLexicon(files.dictionary, vocabulary, folder / "PinyinDecoderLexicon.bin");
  const std::string json = vocabularyJson(vocabulary);
  writeFile((folder / "ContextTeacher.vocab.json").string(), Bytes(json.begin(), json.end()));
}

}  // namespace vexo::modelgen

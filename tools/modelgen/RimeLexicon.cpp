// Reading lexicons from Rime's dictionary files.
#include "RimeLexicon.h"

#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "LexiconWriter.h"
#include "XiaoheSpeller.h"

namespace vexo::modelwriter {
namespace {

constexpr int32_t kFirstId = 3;
constexpr int32_t kEndId = 12288;  // ids from here on are not characters

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lenient: a malformed sequence decodes as U+FFFD, one byte at a time.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    const int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1f) : length == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = length > 0 && i + length <= s.size();
    for (int k = 1; ok && k < length; ++k) {
      const auto next = static_cast<uint8_t>(s[i + k]);
      ok = (next >> 6) == 2;
      c = (c << 6) | (next & 0x3f);
    }
    out.push_back(ok ? c : U'\uFFFD');
    i += ok ? length : 1;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t end = line.find(separator, start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// Calls `take(text, rest of fields)` for every line after the header line
// "..." of a Rime dictionary (or every line when there is none).
template <typename F>
void forEachEntry(const std::string& text, F take) {
  std::string_view body = text;
  if (const size_t header = body.find("\n...\n"); header != std::string_view::npos) body = body.substr(header + 5);
  for (std::string_view line : split(body, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    take(split(line, '\t'));
  }
}

bool isSyllable(std::string_view s) {
  return !s.empty() && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

struct Reading {
  char32_t character;
  std::string syllable;
};

std::vector<Reading> oneCharacterReadings(const std::string& dictPath) {
  std::vector<Reading> readings;
  forEachEntry(readText(dictPath), [&](const std::vector<std::string_view>& fields) {
    if (fields.size() < 2) return;
    const std::u32string text = decodeUtf8(fields[0]);
    if (text.size() != 1 || text[0] < 0x3400 || text[0] > 0x9fff || !isSyllable(fields[1])) return;
    // "0%" marks a reading the dictionary keeps but never offers.
    if (fields.size() >= 3 && !fields[2].empty() && std::strtod(std::string(fields[2]).c_str(), nullptr) == 0.0)
      return;
    readings.push_back({text[0], std::string(fields[1])});
  });
  return readings;
}

// Whether the character is one of GB 2312's: the simplified characters in
// everyday use, which the dictionary (written for traditional text) and its
// essay would otherwise rank below thousands of rare traditional ones.
bool inGb2312(char32_t c) {
  iconv_t cd = ::iconv_open("GB2312", "UTF-32LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char in[4] = {static_cast<char>(c & 0xff), static_cast<char>((c >> 8) & 0xff), static_cast<char>((c >> 16) & 0xff), 0};
  char out[8];
  char* inPtr = in;
  char* outPtr = out;
  size_t inLeft = sizeof in, outLeft = sizeof out;
  const bool ok = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1);
  ::iconv_close(cd);
  return ok;
}

}  // namespace

int32_t RimeVocabulary::id(char32_t c) const {
  const auto found = ids.find(c);
  return found == ids.end() ? -1 : found->second;
}

std::vector<int32_t> RimeVocabulary::idsOf(const std::string& utf8) const {
  std::vector<int32_t> out;
  for (char32_t c : decodeUtf8(utf8)) out.push_back(id(c));
  return out;
}

RimeVocabulary rimeVocabulary(const std::string& dictPath, const std::string& essayPath) {
  std::set<char32_t> characters;
  for (const Reading& r : oneCharacterReadings(dictPath)) characters.insert(r.character);
  std::map<char32_t, double> uses;
  if (!essayPath.empty())
    forEachEntry(readText(essayPath), [&](const std::vector<std::string_view>& fields) {
      const double weight = fields.size() >= 2 ? std::strtod(std::string(fields[1]).c_str(), nullptr) : 0.0;
      for (char32_t c : decodeUtf8(fields[0])) uses[c] += weight;
    });
  std::vector<char32_t> ranked(characters.begin(), characters.end());
  std::map<char32_t, bool> simplified;
  for (char32_t c : ranked) simplified[c] = inGb2312(c);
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

Bytes buildRimeLexicon(const std::string& dictPath, const RimeVocabulary& vocabulary) {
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

void writeRimeLexicon(const std::string& dictPath, const RimeVocabulary& vocabulary, const std::string& outPath) {
  writeFile(outPath, buildRimeLexicon(dictPath, vocabulary));
}

}  // namespace vexo::modelwriter

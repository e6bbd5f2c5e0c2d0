// The codes of WordIndex: Xiaohe key pairs, Chinese text through Han-Latin
// and the luna_pinyin readings, Latin words, and the readings table.
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "platform/InputMethodBundle.h"
#include "screenwords/Utf16.h"
#include "screenwords/WordBreaker.h"
#include "screenwords/WordIndex.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// Xiaohe keys of the two-letter initials; every other initial is typed as
// its own letter.
constexpr std::array<std::pair<std::string_view, char>, 3> kInitialKeys{{
    {"zh", 'v'}, {"ch", 'i'}, {"sh", 'u'},
}};

// Xiaohe keys of the finals of two or more letters; a one-letter final is
// typed as itself.
constexpr std::array<std::pair<std::string_view, char>, 27> kFinalKeys{{
    {"iu", 'q'},   {"ei", 'w'},   {"uan", 'r'}, {"ue", 't'},  {"ve", 't'},   {"un", 'y'},
    {"uo", 'o'},   {"ie", 'p'},   {"ong", 's'}, {"iong", 's'}, {"ai", 'd'},  {"en", 'f'},
    {"eng", 'g'},  {"ang", 'h'},  {"an", 'j'},  {"ing", 'k'}, {"uai", 'k'},  {"iang", 'l'},
    {"uang", 'l'}, {"ou", 'z'},   {"ia", 'x'},  {"ua", 'x'},  {"ao", 'c'},   {"ui", 'v'},
    {"in", 'b'},   {"iao", 'n'},  {"ian", 'm'},
}};

std::optional<char> finalKey(std::string_view final) {
  for (const auto& [spelling, key] : kFinalKeys) {
    if (spelling == final) return key;
  }
  return std::nullopt;
}

// Pinyin without its four tone marks and with "ü" written "v". The
// diaeresis is no tone mark: "lǜ" becomes "lv", never "lu". Empty when ICU
// has no normalisation data.
icu::UnicodeString toneless(const icu::UnicodeString& pinyin) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return {};
  const icu::UnicodeString decomposed = nfd->normalize(pinyin, status);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length(); ++i) {
    const char16_t unit = decomposed[i];
    if (unit != 0x0304 && unit != 0x0301 && unit != 0x030C && unit != 0x0300) kept.append(unit);
  }
  icu::UnicodeString composed = nfc->normalize(kept, status);
  if (U_FAILURE(status)) return {};
  composed.findAndReplace(icu::UnicodeString(char16_t{0x00FC}), icu::UnicodeString(u'v'));
  return composed;
}

// The letters of `text` (general category L), in UTF-8.
std::string lettersOf(const icu::UnicodeString& text) {
  icu::UnicodeString letters;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (u_isalpha(c)) letters.append(c);
  }
  return utf16::toUtf8(letters);
}

// Appends the pieces of a transliteration between white space and
// apostrophes ("xī ān" and "xī'ān" -> "xī", "ān").
void appendSyllables(const icu::UnicodeString& latin, std::vector<std::string>& syllables) {
  icu::UnicodeString piece;
  const auto endPiece = [&] {
    if (piece.isEmpty()) return;
    syllables.push_back(utf16::toUtf8(piece));
    piece.remove();
  };
  for (int32_t i = 0; i < latin.length(); i = latin.moveIndex32(i, 1)) {
    const UChar32 c = latin.char32At(i);
    if (u_isUWhiteSpace(c) || c == u'\'') {
      endPiece();
    } else {
      piece.append(c);
    }
  }
  endPiece();
}

// The calling thread's word breaker and Han-Latin transliterator: ICU does
// not promise that threads may share them, and building Han-Latin costs far
// more than running it (about 0.2 s the first time in a process, then
// about 0.4 ms per thread).
struct Transcriber {
  WordBreaker words;
  std::unique_ptr<icu::Transliterator> hanLatin;

  Transcriber() {
    UErrorCode status = U_ZERO_ERROR;
    hanLatin.reset(icu::Transliterator::createInstance(icu::UnicodeString(u"Han-Latin"),
                                                       UTRANS_FORWARD, status));
    if (U_FAILURE(status)) hanLatin.reset();
  }
};

Transcriber& threadTranscriber() {
  thread_local Transcriber transcriber;
  return transcriber;
}

}  // namespace

std::optional<std::string> WordIndex::xiaoheCode(std::string_view syllable) {
  const std::string plain = utf16::toUtf8(toneless(utf16::fromUtf8(syllable)));
  if (plain.empty()) return std::nullopt;
  for (char c : plain) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  const char first = plain.front();
  if (first == 'a' || first == 'o' || first == 'e') {
    // Zero initial: "a" -> "aa", "ai" stays, longer ones key their final.
    if (plain.size() == 1) return std::string(2, first);
    if (plain.size() == 2) return plain;
    const std::optional<char> key = finalKey(plain);
    if (!key) return std::nullopt;
    return std::string{first, *key};
  }
  char initial = first;
  std::string_view final = std::string_view(plain).substr(1);
  for (const auto& [spelling, key] : kInitialKeys) {
    if (plain.starts_with(spelling)) {
      initial = key;
      final = std::string_view(plain).substr(2);
      break;
    }
  }
  if (final.size() == 1 && std::string_view("aeiouv").find(final.front()) != std::string_view::npos) {
    return std::string{initial, final.front()};
  }
  const std::optional<char> key = finalKey(final);
  if (!key) return std::nullopt;
  return std::string{initial, *key};
}

std::string WordIndex::latinCode(std::string_view word) {
  std::string code;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') {
      code += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      code += c;
    }
  }
  return code;
}

std::optional<std::string> WordIndex::code(std::string_view chinese) const {
  Transcriber& transcriber = threadTranscriber();
  if (chinese.empty() || !transcriber.words.valid() || !transcriber.hanLatin) return std::nullopt;
  const icu::UnicodeString text = utf16::fromUtf8(chinese);
  std::vector<std::string> syllables;
  for (const WordBreaker::Range& range : transcriber.words.words(text)) {
    const icu::UnicodeString token = text.tempSubStringBetween(range.start, range.end);
    icu::UnicodeString latin(token);
    transcriber.hanLatin->transliterate(latin);
    // Han-Latin's letters split by the characters' own readings; where they
    // do not fit, Han-Latin's syllables as they are.
    const std::string tokenText = utf16::toUtf8(token);
    if (std::optional<std::vector<std::string>> readings =
            segment(lettersOf(toneless(latin)), text::graphemeClusters(tokenText))) {
      for (std::string& reading : *readings) syllables.push_back(std::move(reading));
      continue;
    }
    appendSyllables(latin, syllables);
  }
  std::string code;
  std::size_t pairs = 0;
  for (const std::string& syllable : syllables) {
    if (std::optional<std::string> key = xiaoheCode(syllable)) {
      code += *key;
      ++pairs;
    }
  }
  if (pairs != text::graphemeClusters(chinese).size()) return std::nullopt;
  return code;
}

std::optional<std::vector<std::string>> WordIndex::segment(
    std::string_view letters, const std::vector<std::string_view>& characters) const {
  // Depth first without recursion, so a long input cannot exhaust the stack;
  // a (character, letter position) pair known to lead nowhere is not tried
  // again, so ambiguous readings cannot make the search exponential.
  const std::size_t n = characters.size();
  std::vector<const std::vector<std::string>*> options(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    const auto found = readings_.find(characters[i]);
    if (found != readings_.end()) options[i] = &found->second;
  }
  std::vector<std::size_t> position(n + 1, 0);  // letters spelt before character i
  std::vector<std::size_t> next(n + 1, 0);      // the next reading of character i to try
  std::set<std::pair<std::size_t, std::size_t>> deadEnds;  // (character, position)
  std::size_t i = 0;
  while (true) {
    bool advanced = false;
    if (i == n) {
      if (position[n] == letters.size()) break;
    } else if (options[i]) {
      const std::string_view rest = letters.substr(position[i]);
      const std::vector<std::string>& readings = *options[i];
      while (!advanced && next[i] < readings.size()) {
        const std::string& reading = readings[next[i]++];
        const std::size_t after = position[i] + reading.size();
        if (!rest.starts_with(reading) || deadEnds.contains({i + 1, after})) continue;
        position[i + 1] = after;
        next[i + 1] = 0;
        advanced = true;
      }
    }
    if (advanced) {
      ++i;
      continue;
    }
    deadEnds.insert({i, position[i]});
    if (i == 0) return std::nullopt;
    --i;
  }
  std::vector<std::string> spelt;
  spelt.reserve(n);
  for (std::size_t k = 0; k < n; ++k) spelt.push_back((*options[k])[next[k] - 1]);
  return spelt;
}

const WordIndex::Readings& WordIndex::readings() {
  static const Readings table = loadReadings();
  return table;
}

WordIndex::Readings WordIndex::loadReadings() {
  const std::optional<InputMethodBundle> bundle = InputMethodBundle::find();
  if (!bundle) return {};
  return readReadings(bundle->sharedSupport() / "luna_pinyin.dict.yaml");
}

WordIndex::Readings WordIndex::readReadings(const fs::path& file) {
  std::optional<std::string> content;
  try {
    content = file::readFile(file, kReadingsFileLimit);
  } catch (const std::system_error&) {
    return {};
  }
  if (!content || !text::isValidUtf8(*content)) return {};
  Readings table;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t lineEnd = rest.find('\n');
    std::string_view line = rest.substr(0, lineEnd);
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);  // a file saved with CR LF
    // The first two non-empty TAB fields: character and reading; weights
    // after them do not matter here.
    std::string_view fields[2];
    std::size_t count = 0;
    while (count < 2 && !line.empty()) {
      const std::size_t tab = line.find('\t');
      const std::string_view field = line.substr(0, tab);
      line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
      if (!field.empty()) fields[count++] = field;
    }
    if (count < 2 || text::graphemeClusters(fields[0]).size() != 1) continue;
    table[std::string(fields[0])].emplace_back(fields[1]);
  }
  return table;
}

}  // namespace vexo

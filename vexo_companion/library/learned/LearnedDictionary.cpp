#include "library/learned/LearnedDictionary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "support/Text.h"

namespace vexo {
namespace {

constexpr std::int64_t kMaxCommits = 2147483647;
constexpr std::string_view kNameHeader = "#@/db_name\t";
constexpr std::string_view kTickHeader = "#@/tick\t";

// The length of the line break at `s[at]`, or 0. `s` is valid UTF-8, so the
// multi-byte forms cannot be the tail of another character.
std::size_t lineBreakAt(std::string_view s, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (c == 0xC2 && at + 1 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x85) return 2;
  if (c == 0xE2 && at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x80) {
    const unsigned char last = static_cast<unsigned char>(s[at + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

// Splits at every line break, each one a separator; calls `each(piece, line)`
// with 1-based line numbers.
template <class Each>
void forEachLine(std::string_view text, Each each) {
  std::int64_t line = 1;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (std::size_t length = lineBreakAt(text, at)) {
      each(text.substr(start, at - start), line++);
      at += length;
      start = at;
    } else {
      ++at;
    }
  }
  each(text.substr(start), line);
}

// Optional sign, then one or more digits, nothing else; out of range fails.
bool splitSign(std::string_view text, bool& negative, std::uint64_t& magnitude) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<std::uint64_t> unsignedValue(std::string_view text) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!splitSign(text, negative, magnitude) || (negative && magnitude != 0)) return std::nullopt;
  return magnitude;
}

// Within +-kMaxCommits, which also keeps -(commits + 1) in range.
std::optional<std::int64_t> commitsValue(std::string_view text) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!splitSign(text, negative, magnitude) || magnitude > std::uint64_t(kMaxCommits)) {
    return std::nullopt;
  }
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

// Reads "c=.. d=.. t=.." into `word`; false for any fault.
bool readStatistics(std::string_view field, LearnedWord& word) {
  std::unordered_set<std::string_view, text::NfcHash, text::NfcEqual> keys;
  std::optional<std::string_view> commits, weight, tick;
  for (std::size_t start = 0; start <= field.size();) {
    std::size_t end = std::min(field.find(' ', start), field.size());
    std::string_view piece = field.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == piece.size()) return false;
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value = piece.substr(equals + 1);
    if (!keys.insert(key).second) return false;
    if (key == "c") commits = value;
    if (key == "d") weight = value;
    if (key == "t") tick = value;
  }
  if (keys.empty() || !commits || !weight || !tick) return false;
  const std::optional<std::int64_t> c = commitsValue(*commits);
  if (!c) return false;
  const std::optional<double> d = doubleValue(*weight);
  if (!d || !std::isfinite(*d) || *d < 0) return false;
  const std::optional<std::uint64_t> t = unsignedValue(*tick);
  if (!t) return false;
  word.commits = *c;
  word.weight = *d;
  word.tick = *t;
  return true;
}

// Fills `word` from a word line, or throws.
void readWord(std::string_view piece, std::int64_t line, LearnedWord& word) {
  const std::size_t firstTab = piece.find('\t');
  const std::size_t secondTab =
      firstTab == std::string_view::npos ? firstTab : piece.find('\t', firstTab + 1);
  if (secondTab == std::string_view::npos ||
      piece.find('\t', secondTab + 1) != std::string_view::npos) {
    throw AppError(localizedInvalidWordMessage(line));
  }
  const std::string_view code = LearnedWord::trimmedCode(piece.substr(0, firstTab));
  const std::string_view text = piece.substr(firstTab + 1, secondTab - firstTab - 1);
  LearnedWord::validate(text, code);
  if (!readStatistics(piece.substr(secondTab + 1), word)) {
    throw AppError(localizedInvalidStatisticsMessage(line));
  }
  word.code = code;
  word.text = text;
}

// The shortest text that reads back to `value`: plain decimal with at least
// one digit after the point, or exponent form ("1e-05", "1.5e+17") below
// 1e-4 and above 2^54, where the plain form would run long.
std::string weightText(double value) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, error == std::errc() ? end - buffer : 0);
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : std::string(scientific);
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  if (exponent < -4 || std::fabs(value) > 0x1p54) {
    std::string out(mantissa);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  }
  return out;
}

// A header value on one line: each line break becomes a space.
std::string headerValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    std::size_t length = lineBreakAt(value, at);
    if (length) {
      out += ' ';
      at += length;
    } else {
      out += value[at++];
    }
  }
  return out;
}

std::uint64_t magnitude(std::int64_t value) {
  // Through unsigned arithmetic: the magnitude of INT64_MIN has no int64.
  return value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value)
                   : static_cast<std::uint64_t>(value);
}

}  // namespace

LearnedDictionary LearnedDictionary::fromSnapshot(std::string_view snapshot,
                                                  std::optional<std::string_view> expectedName) {
  if (!text::isValidUtf8(snapshot)) {
    throw AppError(localizedString("thisLearnedDictionaryIsNotUTF8Text",
                                   "This learned dictionary is not UTF-8 text."));
  }
  LearnedDictionary dictionary;
  std::size_t nameCount = 0;
  std::unordered_set<std::string> ids;  // NFC forms
  forEachLine(snapshot, [&](std::string_view piece, std::int64_t line) {
    if (piece.empty()) return;
    if (piece.starts_with(kNameHeader)) {
      if (nameCount++ == 0) dictionary.name = piece.substr(kNameHeader.size());
      return;
    }
    if (piece.starts_with(kTickHeader)) {
      const std::optional<std::uint64_t> tick = unsignedValue(piece.substr(kTickHeader.size()));
      if (!tick) throw AppError(localizedInvalidClockMessage(line));
      dictionary.tick = std::max(dictionary.tick, *tick);
      return;
    }
    if (piece.front() == '#') return;
    LearnedWord word;
    readWord(piece, line, word);
    if (!ids.insert(text::nfc(word.id())).second) {
      throw AppError(localizedDuplicateWordMessage(line));
    }
    dictionary.tick = std::max(dictionary.tick, word.tick);
    dictionary.words.push_back(std::move(word));
  });
  if (nameCount != 1 || dictionary.name.empty() ||
      (expectedName && !text::nfcEqual(dictionary.name, *expectedName))) {
    throw AppError(localizedString("theDictionaryNameDoesNotMatchItsFile",
                                   "The dictionary name does not match its file."));
  }
  return dictionary;
}

std::string LearnedDictionary::snapshotData(std::string_view userID) const {
  std::string out = "# Rime user dictionary\n";
  out.append(kNameHeader).append(headerValue(name)).append("\n");
  out.append("#@/db_type\tuserdb\n");
  out.append("#@/user_id\t").append(headerValue(userID)).append("\n");
  out.append(kTickHeader).append(std::to_string(tick)).append("\n");

  // Sort keys computed once: NFC of every id, then byte order.
  std::vector<std::pair<std::string, const LearnedWord*>> sorted;
  sorted.reserve(words.size());
  for (const LearnedWord& word : words) sorted.emplace_back(text::nfc(word.id()), &word);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, word] : sorted) {
    out.append(word->code).append(" \t").append(word->text);
    out.append("\tc=").append(std::to_string(word->commits));
    out.append(" d=").append(weightText(word->weight));
    out.append(" t=").append(std::to_string(word->tick)).append("\n");
  }
  return out;
}

LearnedDictionary LearnedDictionary::merged(std::span<const LearnedDictionary> dictionaries) {
  const auto chooseOne = [] {
    return AppError(localizedString("chooseOneLearnedDictionary", "Choose one learned dictionary."));
  };
  if (dictionaries.empty()) throw chooseOne();
  for (const LearnedDictionary& dictionary : dictionaries) {
    if (!text::nfcEqual(dictionary.name, dictionaries.front().name)) throw chooseOne();
  }
  LearnedDictionary result;
  result.name = dictionaries.front().name;
  std::unordered_map<std::string, std::size_t> index;  // NFC id -> entry
  for (const LearnedDictionary& dictionary : dictionaries) {
    result.tick = std::max(result.tick, dictionary.tick);
    for (const LearnedWord& word : dictionary.words) {
      // Also the words' ticks: a dictionary built in code may break the
      // clock rule, and the merged clock must not fall behind a word.
      result.tick = std::max(result.tick, word.tick);
      auto [it, inserted] = index.try_emplace(text::nfc(word.id()), result.words.size());
      if (inserted) {
        result.words.push_back(word);
        continue;
      }
      LearnedWord& kept = result.words[it->second];
      const std::uint64_t oldSize = magnitude(kept.commits);
      const std::uint64_t newSize = magnitude(word.commits);
      const bool newWins =
          newSize > oldSize || (newSize == oldSize && kept.commits >= 0 && word.commits < 0);
      if (newWins) {
        kept.code = word.code;
        kept.text = word.text;
        kept.commits = word.commits;
      }
      kept.weight = std::fmax(kept.weight, word.weight);  // fmax: a NaN never wins
      kept.tick = std::max(kept.tick, word.tick);
    }
  }
  return result;
}

bool LearnedDictionary::markWordDeleted(std::string_view text) {
  std::vector<LearnedWord*> selected;
  std::uint64_t clock = tick;
  for (LearnedWord& word : words) {
    clock = std::max(clock, word.tick);
    if (word.commits >= 0 && text::nfcEqual(word.text, text)) selected.push_back(&word);
  }
  if (selected.empty()) return false;
  const bool unsafe = clock == std::numeric_limits<std::uint64_t>::max() ||
                      std::any_of(selected.begin(), selected.end(), [](const LearnedWord* word) {
                        return word->commits >= kMaxCommits;
                      });
  if (unsafe) {
    throw AppError(localizedString("unsafeWordStatistics",
                                   "This word's statistics cannot be updated safely."));
  }
  tick = clock + 1;
  for (LearnedWord* word : selected) {
    word->commits = -(word->commits + 1);
    word->tick = tick;
  }
  return true;
}

bool operator==(const LearnedDictionary& a, const LearnedDictionary& b) {
  return a.tick == b.tick && a.words == b.words && text::nfcEqual(a.name, b.name);
}

}  // namespace vexo

#include "library/learned/LearnedWord.h"

#include <cstdlib>
#include <locale.h>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "support/Text.h"

namespace vexo {
namespace {

constexpr std::size_t kMaxFieldBytes = 4096;

// TAB and the space separators (general category Zs).
bool isHorizontalSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The line breaks the snapshot reader splits at.
bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// `s` without the characters matching `trim` at either end. `s` is valid UTF-8.
template <class Predicate>
std::string_view trimmed(std::string_view s, Predicate trim) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < s.size();) {
    const text::DecodedChar c = text::decodeUtf8(s.substr(at));
    if (!trim(c.scalar)) {
      if (begin == s.size()) begin = at;
      end = at + c.length;
    }
    at += c.length;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

bool isValidField(std::string_view field) {
  if (!text::isValidUtf8(field)) return false;
  if (text::trimmedWhitespace(field).empty()) return false;
  for (std::size_t at = 0; at < field.size();) {
    const text::DecodedChar c = text::decodeUtf8(field.substr(at));
    if (c.scalar == 0 || c.scalar == '\t' || isLineBreak(c.scalar)) return false;
    at += c.length;
  }
  return field.size() <= kMaxFieldBytes;
}

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string LearnedWord::id() const {
  std::string id;
  id.reserve(code.size() + 1 + text.size());
  id.append(code).append(1, '\t').append(text);
  return id;
}

bool LearnedWord::sortsBefore(const LearnedWord& a, const LearnedWord& b) {
  return text::nfcLess(a.id(), b.id());
}

void LearnedWord::validate(std::string_view text, std::string_view code) {
  // A code starting with "#" would start its snapshot line, which every
  // reader (librime's too) then skips as a comment: the word would be lost.
  if (!isValidField(text) || !isValidField(code) || trimmedCode(code).starts_with('#')) {
    throw AppError(localizedString("invalidWordOrCode",
                                   "Enter a word and its spelling without tabs or line breaks."));
  }
}

std::string_view LearnedWord::trimmedCode(std::string_view field) {
  // Ill-formed bytes are left for validate() to refuse; the decoder below
  // needs well-formed input.
  if (!text::isValidUtf8(field)) return field;
  return trimmed(field, isHorizontalSpace);
}

bool operator==(const LearnedWord& a, const LearnedWord& b) {
  return a.commits == b.commits && a.weight == b.weight && a.tick == b.tick &&
         text::nfcEqual(a.code, b.code) && text::nfcEqual(a.text, b.text);
}

std::optional<double> doubleValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(text.front());
  // strtod would skip leading white space (in the C locale: space, TAB and
  // the line breaks LF VT FF CR); the whole field must be the number.
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);  // strtod needs a terminated string
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace vexo

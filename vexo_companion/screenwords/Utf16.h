// Conversions between the UTF-8 text the screen-words code keeps and the
// UTF-16 strings ICU works on (where the run pattern's and the word
// breaker's offsets live).
#pragma once

#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexo::utf16 {

// Ill-formed UTF-8 reads as U+FFFD. Throws std::length_error past 2 GiB
// (ICU's limit).
inline icu::UnicodeString fromUtf8(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text over 2 GiB");
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

inline std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace vexo::utf16

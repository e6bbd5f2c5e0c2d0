// One learned word of a Rime user dictionary, as a snapshot line holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

// A plain value; nothing shared, any thread.
struct LearnedWord {
  std::string code;          // the input code, without surrounding whitespace
  std::string text;          // the word itself
  std::int64_t commits = 0;  // use count; negative marks a deleted word
  double weight = 0;         // finite and not below zero once read
  std::uint64_t tick = 0;    // the dictionary clock at the last change

  // code + TAB + text: the word's identity inside its dictionary.
  std::string id() const;

  // Ascending by id, ids compared by their NFC forms' UTF-8 bytes, so a
  // composed and a decomposed spelling are one place in the order.
  static bool sortsBefore(const LearnedWord& a, const LearnedWord& b);

  // Checks a word text, then its code. Each must be well-formed UTF-8, not
  // empty after trimming white space and line breaks, free of TAB, NUL and
  // every line break the snapshot reader splits at (LF, VT, FF, CR, U+0085,
  // U+2028, U+2029: such a word would split its line and make the whole
  // snapshot unreadable), and at most 4096 UTF-8 bytes; the code must not
  // begin with "#" once trimmed (its line would read as a comment). Throws
  // AppError ("Enter a word and its spelling without tabs or line breaks.").
  static void validate(std::string_view text, std::string_view code);

  // `field` without the horizontal white space (TAB and the Unicode space
  // separators, U+3000 among them) at either end: the code as the snapshot
  // reader takes it from its first field. A view into `field`.
  static std::string_view trimmedCode(std::string_view field);

  // All five fields equal; code and text compare by NFC.
  friend bool operator==(const LearnedWord& a, const LearnedWord& b);
};

// The number a weight field spells, as the C library's strtod reads it in
// the C locale (decimal, hexadecimal floating form, infinities, NaNs), when
// the whole of `text` is that number: nullopt for leading white space, a NUL,
// trailing characters or no number at all. Infinite and NaN values are
// returned; the snapshot reader refuses them itself.
std::optional<double> doubleValue(std::string_view text);

}  // namespace vexo

// Text helpers: UTF-8 validation, repair, encoding and decoding, and comparison of texts by
// their NFC forms (equality, byte order, hashing) so every subsystem agrees
// on when two names are the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::text {

// True when `utf8` is well-formed UTF-8 (no overlongs, no surrogates, no
// code points past U+10FFFF). Thread-safe, like everything here.
bool isValidUtf8(std::string_view utf8);

// Returns `utf8` with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal subpart (the Unicode and WHATWG practice: "\xE6\x97"
// at the end is one U+FFFD, "\xED\xA0\x80" three, "\xC0\xAF" two).
std::string repairUtf8(std::string_view utf8);

// Appends the UTF-8 form of `codePoint` (1 to 4 bytes) to `out`. Surrogates
// (U+D800..U+DFFF) and values past U+10FFFF are not characters and have no
// well-formed UTF-8 form: they append U+FFFD, so `out` stays well-formed
// whatever the caller passes. Callers that must refuse them check first.
void appendUtf8(std::string& out, char32_t codePoint);

// One character read from the front of a UTF-8 text.
struct DecodedChar {
  char32_t scalar;     // the character; U+FFFD when the sequence is ill-formed
  std::size_t length;  // bytes it takes; 0 only for empty input
  bool wellFormed;     // false for an ill-formed sequence and for empty input
};

// Decodes the character at the start of `utf8`. An ill-formed sequence
// (overlong, encoded surrogate, past U+10FFFF, truncated, a stray
// continuation byte or a byte that never starts one) reads as U+FFFD over its
// maximal subpart, exactly the bytes repairUtf8 replaces: a loop advancing by
// `length` reads the characters of repairUtf8(utf8). Empty input gives
// {U+FFFD, 0, false}.
DecodedChar decodeUtf8(std::string_view utf8);

// The NFC form of `utf8`. Ill-formed input is repaired first (see
// repairUtf8), so the result is always well-formed. Throws
// std::runtime_error when ICU cannot load its normalization data and
// std::length_error for a text over 2 GiB (ICU's limit); the nfc*
// comparisons below throw the same.
std::string nfc(std::string_view utf8);

// True when `utf8` is well-formed and already in NFC (then nfc() would
// return it unchanged). Allocates nothing.
bool isNfc(std::string_view utf8);

// Comparisons of the NFC forms. Ordering is by UTF-8 bytes, which is code
// point order ("Z" < "a" < "é"). Already-NFC input is compared in place.
bool nfcEqual(std::string_view a, std::string_view b);
bool nfcLess(std::string_view a, std::string_view b);
std::size_t nfcHash(std::string_view text);

// Function objects for std::map / std::set / unordered containers keyed by
// text compared by NFC. Transparent: lookups may pass a std::string_view.
struct NfcLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return nfcLess(a, b); }
};
struct NfcEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return nfcEqual(a, b); }
};
struct NfcHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return nfcHash(text); }
};

// The Unicode default lowercase mapping of `utf8` (full mappings, locale
// independent: ICU's root locale, so "I" is always "i"). Ill-formed input
// is repaired first, as by nfc(). Throws std::runtime_error when ICU fails
// and std::length_error for a text over 2 GiB.
std::string lowercase(std::string_view utf8);

// `utf8` without Unicode white space (TAB, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end: a view into `utf8`. Ill-formed bytes count as text and are
// never trimmed.
std::string_view trimmedWhitespace(std::string_view utf8);

// The user-perceived characters of `utf8`: its extended grapheme clusters
// by ICU's root rules ("e" + U+0301, CR LF and a flag are one each), as
// views into `utf8`, in order. Each ill-formed sequence counts as the
// U+FFFD that repairUtf8 puts in its place. Throws std::runtime_error when
// ICU cannot load its break rules and std::length_error for a text over
// 2 GiB.
std::vector<std::string_view> graphemeClusters(std::string_view utf8);

}  // namespace vexo::text

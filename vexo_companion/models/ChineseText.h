// The text tests of the models service: what counts as Chinese, as a typed
// code, and the Chinese end of a context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo {

// U+3400..U+9FFF: the characters the models read as Chinese.
constexpr bool isChineseScalar(char32_t scalar) { return scalar >= 0x3400 && scalar <= 0x9FFF; }

// The Unicode scalars of a UTF-8 text (an ill-formed sequence reads as
// U+FFFD, as support/Text's decoder reads it).
std::u32string scalarsOf(std::string_view utf8);

// True when some scalar of the text is Chinese.
bool containsChineseScalar(std::string_view utf8);
// True when some scalar of the text is not Chinese; false for "".
bool containsNonChineseScalar(std::string_view utf8);
// True when some byte of the text lies outside "a".."z"; false for "".
bool containsNonLowercaseLetter(std::string_view text);

// The run of at most 8 Chinese scalars that ends the text (after removing
// `suffix` when it is not empty and ends the text), in text order; empty
// when there is no text or its last scalar is not Chinese.
std::string trailingChineseContext(std::optional<std::string_view> text, std::string_view suffix);

}  // namespace vexo

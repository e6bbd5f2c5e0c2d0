// Text transforms the engine bridge applies to what librime gives back:
// Chinese script conversion, diacritics stripping and trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo::rime_text {

// `text` (UTF-8) through the ICU transliterator `id` ("Simplified-Traditional",
// "Traditional-Simplified", ...). nullopt when the transliterator does not
// exist. Transliterators are built once per process. Any thread.
std::optional<std::string> transform(std::string_view id, std::string_view text);

// `text` without combining marks ("pīn" -> "pin"). nullopt when the
// transform is unavailable. Any thread.
std::optional<std::string> stripDiacritics(std::string_view text);

// `text` without leading and trailing white space and line breaks (Unicode
// White_Space). Invalid UTF-8 at an end stops the trimming there.
std::string trimWhitespace(std::string_view text);

}  // namespace vexo::rime_text

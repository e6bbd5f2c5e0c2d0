#include "models/ChineseText.h"

#include <algorithm>

#include "support/Text.h"

namespace vexo {

std::u32string scalarsOf(std::string_view utf8) {
  std::u32string scalars;
  while (!utf8.empty()) {
    const text::DecodedChar decoded = text::decodeUtf8(utf8);
    scalars.push_back(decoded.scalar);
    utf8.remove_prefix(decoded.length);
  }
  return scalars;
}

bool containsChineseScalar(std::string_view utf8) {
  const std::u32string scalars = scalarsOf(utf8);
  return std::any_of(scalars.begin(), scalars.end(), isChineseScalar);
}

bool containsNonChineseScalar(std::string_view utf8) {
  const std::u32string scalars = scalarsOf(utf8);
  return std::any_of(scalars.begin(), scalars.end(),
                     [](char32_t scalar) { return !isChineseScalar(scalar); });
}

bool containsNonLowercaseLetter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c < 'a' || c > 'z'; });
}

std::string trailingChineseContext(std::optional<std::string_view> text, std::string_view suffix) {
  if (!text) return {};
  std::string_view body = *text;
  if (!suffix.empty() && body.ends_with(suffix)) body.remove_suffix(suffix.size());
  const std::u32string scalars = scalarsOf(body);
  std::size_t start = scalars.size();
  while (start > 0 && scalars.size() - start < 8 && isChineseScalar(scalars[start - 1])) --start;
  std::string run;
  for (std::size_t i = start; i < scalars.size(); ++i) text::appendUtf8(run, scalars[i]);
  return run;
}

}  // namespace vexo

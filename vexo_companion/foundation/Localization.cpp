#include "foundation/Localization.h"

#include <string>

#include "foundation/LocalizationState.h"

namespace vexo {
namespace {

// Copies `format` with "%%" collapsed and the first placeholder of the given
// conversion ("lld" or "@", optionally positional "1$") replaced.
std::string substitute(std::string_view format, std::string_view conversion,
                       std::string_view replacement) {
  std::string out;
  out.reserve(format.size() + replacement.size());
  bool replaced = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    std::string_view rest = format.substr(i + 1);
    if (rest.front() == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t skip = 0;
    if (rest.starts_with("1$")) skip = 2;
    if (!replaced && rest.substr(skip).starts_with(conversion)) {
      out += replacement;
      i += skip + conversion.size();
      replaced = true;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string localizedString(std::string_view key, std::string_view defaultValue) {
  std::shared_ptr<const Bundle> bundle = LocalizationState::shared().bundle();
  if (!bundle) return std::string(defaultValue);
  return bundle->localizedString(key, defaultValue);
}

std::string substitutePlaceholder(std::string_view format, std::int64_t value) {
  return substitute(format, "lld", std::to_string(value));
}

std::string substitutePlaceholder(std::string_view format, std::string_view value) {
  return substitute(format, "@", value);
}

// No locale is consulted: the placeholders are a plain integer, which every
// locale writes in ASCII digits without grouping, and a text.
std::string localizedFormat(std::string_view key, std::string_view defaultValue,
                            std::int64_t value) {
  return substitutePlaceholder(localizedString(key, defaultValue), value);
}

std::string localizedFormat(std::string_view key, std::string_view defaultValue,
                            std::string_view value) {
  return substitutePlaceholder(localizedString(key, defaultValue), value);
}

}  // namespace vexo

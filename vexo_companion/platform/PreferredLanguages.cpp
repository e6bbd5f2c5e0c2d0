// The user's language preference, read the way gettext reads it: the
// LANGUAGE list first, then the messages locale (LC_ALL, else LC_MESSAGES,
// else LANG). Unlike gettext, LANGUAGE is honoured under the "C" locale too:
// a desktop session sets LANG=C.UTF-8 more often than it means "no
// translations".
#include "platform/Bundle.h"

#include <algorithm>
#include <cstdlib>

namespace vexo {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isLetters(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// "zh_TW.UTF-8@mod" -> "zh-Hant"; nullopt for "C", "POSIX" and names that
// are not locale names at all.
std::optional<std::string> localizationName(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  const auto cut = locale.find_first_of("_-");
  const std::string language = lower(locale.substr(0, cut));
  if (language.size() < 2 || language.size() > 8 || !isLetters(language)) {
    return std::nullopt;
  }
  if (language != "zh") return language;
  // Chinese: the script decides; without one, the region implies it.
  const std::string rest =
      cut == std::string_view::npos ? std::string() : lower(locale.substr(cut + 1));
  const std::string_view first = std::string_view(rest).substr(0, rest.find_first_of("_-"));
  if (first == "hant" || first == "tw" || first == "hk" || first == "mo") return "zh-Hant";
  return "zh-Hans";
}

void addLocale(std::vector<std::string>& out, std::string_view locale) {
  auto name = localizationName(locale);
  if (name && std::find(out.begin(), out.end(), *name) == out.end()) {
    out.push_back(std::move(*name));
  }
}

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  if (const char* list = nonEmptyEnv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      addLocale(out, rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* locale = nonEmptyEnv(variable)) {
      addLocale(out, locale);
      break;
    }
  }
  return out;
}

}  // namespace vexo

#include "app/RewordedText.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/Localization.h"
#include "platform/Bundle.h"
#include "support/File.h"
#include "support/MainQueue.h"

namespace vexo {
namespace {

constexpr std::size_t kTableLimit = 1 << 20;

// Formats with less fixed text than this match too much to be told apart.
constexpr std::size_t kLeastFixedText = 6;

// A translation with one "%@" or "%lld": the text around it.
struct Format {
  std::string key;
  std::string english;
  std::string before;
  std::string after;
  bool number = false;
};

struct Split {
  std::string before;
  std::string after;
  bool number;
};

struct Index {
  std::filesystem::path folder;
  // Each translation, in every language, to its key and English text.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> plain;
  std::vector<Format> formats;
};

std::optional<Split> splitAtPlaceholder(std::string_view value) {
  for (std::string_view placeholder : {"%1$@", "%@", "%1$lld", "%lld"}) {
    const std::size_t at = value.find(placeholder);
    if (at == std::string_view::npos) continue;
    const std::string_view after = value.substr(at + placeholder.size());
    // Only texts with one placeholder and no escaped percent signs.
    if (value.substr(0, at).find('%') != std::string_view::npos || after.find('%') != std::string_view::npos) {
      return std::nullopt;
    }
    if (at + after.size() < kLeastFixedText) return std::nullopt;
    return Split{std::string(value.substr(0, at)), std::string(after), placeholder.ends_with("lld")};
  }
  return std::nullopt;
}

Index buildIndex(const Bundle& bundle) {
  Index index{bundle.folder(), {}, {}};
  std::map<std::string, std::map<std::string, std::string, std::less<>>> tables;
  for (const std::string& language : bundle.localizations()) {
    const std::filesystem::path file = bundle.folder() / (language + ".lproj") / "Localizable.strings";
    try {
      const std::optional<std::string> text = file::readFile(file, kTableLimit);
      if (!text) continue;
      if (auto table = parseStringsTable(*text)) tables.emplace(language, std::move(*table));
    } catch (const std::exception&) {
      // An unreadable table rewords nothing.
    }
  }
  const auto english = tables.find("en");
  for (const auto& [language, table] : tables) {
    for (const auto& [key, value] : table) {
      std::string englishValue = value;
      if (english != tables.end()) {
        if (auto it = english->second.find(key); it != english->second.end()) englishValue = it->second;
      }
      if (auto parts = splitAtPlaceholder(value)) {
        index.formats.push_back({key, englishValue, std::move(parts->before), std::move(parts->after), parts->number});
      } else if (value.find('%') == std::string::npos) {
        index.plain.try_emplace(value, key, englishValue);
      }
    }
  }
  return index;
}

}  // namespace

std::string rewordedInInterfaceLanguage(std::string_view text) {
  assertMainThread("rewordedInInterfaceLanguage");
  static std::optional<Index> index;
  const std::shared_ptr<const Bundle> bundle = Bundle::main();
  if (!bundle || text.empty()) return std::string(text);
  if (!index || index->folder != bundle->folder()) index = buildIndex(*bundle);

  if (auto it = index->plain.find(text); it != index->plain.end()) {
    return localizedString(it->second.first, it->second.second);
  }
  // The format with the most fixed text that fits.
  const Format* best = nullptr;
  for (const Format& format : index->formats) {
    const std::size_t fixed = format.before.size() + format.after.size();
    if (text.size() <= fixed || !text.starts_with(format.before) || !text.ends_with(format.after)) continue;
    if (best == nullptr || fixed > best->before.size() + best->after.size()) best = &format;
  }
  if (best != nullptr) {
    const std::string_view filling =
        text.substr(best->before.size(), text.size() - best->before.size() - best->after.size());
    const std::string format = localizedString(best->key, best->english);
    if (!best->number) return substitutePlaceholder(format, filling);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(filling.data(), filling.data() + filling.size(), value);
    if (error == std::errc() && end == filling.data() + filling.size()) return substitutePlaceholder(format, value);
  }
  return std::string(text);
}

}  // namespace vexo

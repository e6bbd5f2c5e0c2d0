// Every key the code looks up has a translation in every language, with the
// same placeholder as its English default, and each key once per table.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Bundle.h"
#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

const fs::path kSource(VEXO_SOURCE_DIR);
const char* const kLanguages[] = {"en", "zh-Hans", "zh-Hant"};

Table loadTable(const std::string& language) {
  std::string text =
      test::readAll(kSource / "vexo_companion/resources" / (language + ".lproj") / "Localizable.strings");
  auto table = parseStringsTable(text);
  EXPECT_TRUE(table.has_value()) << language << " table does not parse";
  return table.value_or(Table{});
}

// Reads a C++ string literal starting at `pos` (at the opening quote);
// adjacent literals are joined. Returns the end position.
std::size_t readLiteral(const std::string& text, std::size_t pos, std::string& out) {
  while (pos < text.size() && text[pos] == '"') {
    ++pos;
    while (pos < text.size() && text[pos] != '"') {
      if (text[pos] == '\\' && pos + 1 < text.size()) {
        char next = text[++pos];
        out += next == 'n' ? '\n' : next;
      } else {
        out += text[pos];
      }
      ++pos;
    }
    ++pos;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  return pos;
}

// Every localizedString("key", "default") and localizedFormat("key",
// "default", ...) written in the application's sources.
Table keysInCode() {
  Table found;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "vexo_companion")) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
    std::string text = test::readAll(entry.path());
    for (const std::string call : {"localizedString(", "localizedFormat("}) {
      for (std::size_t pos = text.find(call); pos != std::string::npos;
           pos = text.find(call, pos + 1)) {
        std::size_t at = pos + call.size();
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size() || text[at] != '"') continue;  // a declaration or a variable key
        std::string key, value;
        at = readLiteral(text, at, key);
        if (at >= text.size() || text[at] != ',') continue;
        ++at;
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size() || text[at] != '"') continue;
        readLiteral(text, at, value);
        auto [it, inserted] = found.emplace(key, value);
        EXPECT_EQ(it->second, value) << "key " << key << " has two English defaults";
      }
    }
  }
  return found;
}

std::string placeholders(const std::string& text) {
  std::string kinds;
  for (std::size_t pos = text.find('%'); pos != std::string::npos; pos = text.find('%', pos + 1)) {
    std::string_view rest = std::string_view(text).substr(pos + 1);
    if (rest.starts_with("%")) {
      ++pos;
    } else if (rest.starts_with("lld") || rest.starts_with("1$lld")) {
      kinds += 'd';
    } else if (rest.starts_with("@") || rest.starts_with("1$@")) {
      kinds += '@';
    } else {
      kinds += '?';
    }
  }
  return kinds;
}

// The English table's text of a default: the same words, except that the
// cloud the texts name is the user's WebDAV server on Linux, and the input
// method is Fcitx5's Rime.
std::string linuxEnglish(std::string text) {
  for (auto [mac, here] : {std::pair<std::string_view, std::string_view>{"iCloud", "WebDAV"},
                            {"Squirrel", "Fcitx5 Rime"}}) {
    for (std::size_t at = text.find(mac); at != std::string::npos; at = text.find(mac, at + here.size())) {
      text.replace(at, mac.size(), here);
    }
  }
  return text;
}

TEST(LocalizationTablesTest, EveryKeyInCodeIsTranslatedEverywhere) {
  Table code = keysInCode();
  ASSERT_GT(code.size(), 30u) << "the source scan found too little; has the call form changed?";
  Table english = loadTable("en");
  for (const auto& [key, value] : code) {
    auto it = english.find(key);
    ASSERT_NE(it, english.end()) << "en lacks " << key;
    EXPECT_EQ(it->second, linuxEnglish(value)) << "en text of " << key << " differs from the code's default";
  }
  for (const char* language : kLanguages) {
    Table table = loadTable(language);
    std::set<std::string> keys, expected;
    for (const auto& entry : table) keys.insert(entry.first);
    for (const auto& entry : code) expected.insert(entry.first);
    EXPECT_EQ(keys, expected) << language << " table and code disagree on the keys";
    for (const auto& [key, value] : table) {
      EXPECT_FALSE(value.empty()) << language << " " << key;
      if (code.count(key)) {
        EXPECT_EQ(placeholders(value), placeholders(code.find(key)->second))
            << language << " " << key << ": " << value;
      }
    }
  }
}

// A table that names a key twice parses (the later entry wins), so a stale
// copy would quietly override an edit above it: each key is written once.
// The tables hold one entry per line, which the test checks too, so that
// every entry is seen on its own.
TEST(LocalizationTablesTest, EveryTableNamesEachKeyOnce) {
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    const Table whole = loadTable(language);
    std::istringstream lines(
        test::readAll(kSource / "vexo_companion/resources" / (std::string(language) + ".lproj") / "Localizable.strings"));
    std::map<std::string, int> lineOf;
    Table seen;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      const std::optional<Table> entry = parseStringsTable(line);
      if (!entry || entry->size() != 1) continue;  // a comment, a blank line
      const auto& [key, value] = *entry->begin();
      const auto [first, fresh] = lineOf.emplace(key, number);
      EXPECT_TRUE(fresh) << key << " on line " << number << " again (first on line " << first->second << ")";
      seen.insert_or_assign(key, value);
    }
    EXPECT_EQ(seen, whole) << "an entry spans lines or shares one with another";
  }
}

}  // namespace
}  // namespace vexo

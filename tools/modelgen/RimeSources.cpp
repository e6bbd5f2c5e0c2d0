// Line readers for the Rime dictionary and essay.
#include "RimeSources.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexo::modelgen {
namespace {

std::ifstream openText(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return in;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

double parseWeight(std::string_view text) {
  const bool percent = !text.empty() && text.back() == '%';
  if (percent) text.remove_suffix(1);
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || value < 0) return 1.0;
  return percent ? value / 100.0 : value;
}

}  // namespace

bool decodeUtf8(std::string_view text, std::u32string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    char32_t cp;
    if (lead < 0x80) { extra = 0; cp = lead; }
    else if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; }
    else return false;
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    out->push_back(cp);
    i += extra + 1;
  }
  return true;
}

std::vector<DictionaryEntry> readDictionary(const std::filesystem::path& path) {
  std::ifstream in = openText(path);
  std::vector<DictionaryEntry> entries;
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!body) {
      body = line == "...";
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const auto fields = splitTabs(line);
    if (fields.size() < 2) continue;
    DictionaryEntry e;
    if (!decodeUtf8(fields[0], &e.text) || e.text.empty()) continue;
    std::istringstream words{std::string(fields[1])};
    for (std::string s; words >> s;) e.syllables.push_back(s);
    if (e.syllables.size() != e.text.size()) continue;
    if (fields.size() >= 3) e.weight = parseWeight(fields[2]);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<EssayWord> readEssay(const std::filesystem::path& path) {
  std::ifstream in = openText(path);
  std::vector<EssayWord> words;
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = splitTabs(line);
    if (fields.size() < 2) continue;
    EssayWord w;
    if (!decodeUtf8(fields[0], &w.text) || w.text.empty()) continue;
    w.frequency = parseWeight(fields[1]);
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace vexo::modelgen

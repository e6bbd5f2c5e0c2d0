// Reads and applies a schema's spelling algebra.
#include "DoublePinyinRules.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexo::modelgen {
namespace {

std::string lowercase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

DoublePinyinRules DoublePinyinRules::fromSchema(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), path.string());
}

DoublePinyinRules DoublePinyinRules::fromSchemaText(std::string_view text) { return parse(text, "the schema text"); }

DoublePinyinRules DoublePinyinRules::parse(std::string_view text, const std::string& source) {
  DoublePinyinRules rules;
  std::istringstream in{std::string(text)};
  std::string line;
  bool algebra = false;
  while (std::getline(in, line)) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    if (line.compare(first, 8, "algebra:") == 0) {
      algebra = true;
      continue;
    }
    if (!algebra) continue;
    if (line[first] == '#') continue;
    if (line.compare(first, 2, "- ") != 0) break;  // the list has ended
    const std::string rule = line.substr(first + 2);
    // kind/pattern/replacement/ (erase: kind/pattern/) with no '/' inside
    // either part.
    const size_t kindEnd = rule.find('/');
    if (kindEnd == std::string::npos) continue;
    const std::string kind = rule.substr(0, kindEnd);
    const size_t middle = rule.find('/', kindEnd + 1);
    if (middle == std::string::npos) continue;
    const std::string pattern = rule.substr(kindEnd + 1, middle - kindEnd - 1);
    if (kind == "erase") {
      rules.rules_.push_back(Rule{Kind::kErase, std::regex(pattern), {}});
      continue;
    }
    if (kind != "xform" && kind != "derive") continue;
    const size_t end = rule.find('/', middle + 1);
    if (end == std::string::npos) continue;
    rules.rules_.push_back(Rule{kind == "xform" ? Kind::kXform : Kind::kDerive, std::regex(pattern),
                                rule.substr(middle + 1, end - middle - 1)});
  }
  if (rules.rules_.empty()) throw std::runtime_error("no spelling rules in " + source);
  return rules;
}

std::string DoublePinyinRules::apply(const std::string& pinyin) const {
  std::string code = pinyin;
  for (const Rule& r : rules_)
    if (r.kind == Kind::kXform) code = std::regex_replace(code, r.pattern, r.replacement);
  return lowercase(std::move(code));
}

std::vector<std::string> DoublePinyinRules::spellings(const std::string& pinyin) const {
  std::vector<std::string> set{pinyin};
  for (const Rule& r : rules_) {
    std::vector<std::string> next;
    for (std::string& s : set) {
      if (r.kind == Kind::kErase) {
        if (!std::regex_match(s, r.pattern)) next.push_back(std::move(s));
        continue;
      }
      std::string rewritten = std::regex_replace(s, r.pattern, r.replacement);
      if (r.kind == Kind::kDerive && rewritten != s) next.push_back(std::move(s));
      next.push_back(std::move(rewritten));
    }
    set = std::move(next);
  }
  std::vector<std::string> out;
  for (std::string& s : set) {
    s = lowercase(std::move(s));
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vexo::modelgen

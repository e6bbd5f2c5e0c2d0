// Reads and applies a schema's spelling algebra.
#include "DoublePinyinRules.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace vexo::modelgen {

DoublePinyinRules DoublePinyinRules::fromSchema(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  DoublePinyinRules rules;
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
    if (rule.rfind("xform/", 0) != 0) continue;
    // xform/pattern/replacement/ with no '/' inside either part.
    const size_t middle = rule.find('/', 6), end = middle == std::string::npos ? middle : rule.find('/', middle + 1);
    if (end == std::string::npos) continue;
    rules.rules_.push_back(Rule{std::regex(rule.substr(6, middle - 6)), rule.substr(middle + 1, end - middle - 1)});
  }
  if (rules.rules_.empty()) throw std::runtime_error("no spelling rules in " + path.string());
  return rules;
}

std::string DoublePinyinRules::apply(const std::string& pinyin) const {
  std::string code = pinyin;
  for (const Rule& r : rules_) code = std::regex_replace(code, r.pattern, r.replacement);
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

}  // namespace vexo::modelgen

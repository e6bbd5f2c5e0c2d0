// The spelling rules of a double-pinyin schema ("speller/algebra"), applied
// to turn a pinyin syllable into its two-key code (Xiaohe by default).
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace vexo::modelgen {

class DoublePinyinRules {
 public:
  // Reads the "xform/pattern/replacement/" rules of the schema's algebra
  // list in order ("derive", "erase" and "abbrev" rules add alternatives
  // and are not needed for the one code per syllable; "xlit" is the final
  // lowercasing). Throws std::runtime_error when the file cannot be read or
  // holds no rule, std::regex_error on a pattern std::regex cannot take.
  static DoublePinyinRules fromSchema(const std::filesystem::path& path);

  // The code of one syllable: every rule in order, then lowercased.
  std::string apply(const std::string& pinyin) const;

  size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    std::regex pattern;
    std::string replacement;
  };
  std::vector<Rule> rules_;
};

}  // namespace vexo::modelgen

// The spelling rules of a double-pinyin schema ("speller/algebra"), applied
// to turn a pinyin syllable into its two-key code (Xiaohe by default).
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::modelgen {

class DoublePinyinRules {
 public:
  // Reads the "xform/pattern/replacement/", "derive/pattern/replacement/"
  // and "erase/pattern/" rules of the schema's algebra list in order
  // ("abbrev" rules make abbreviations, not codes; "xlit" is the final
  // lowercasing). Throws std::runtime_error when the file cannot be read or
  // holds no rule, std::regex_error on a pattern std::regex cannot take.
  static DoublePinyinRules fromSchema(const std::filesystem::path& path);
  // The same from the schema's text; throws what fromSchema throws.
  static DoublePinyinRules fromSchemaText(std::string_view text);

  // The code of the syllable's own spelling: every xform rule in order, then
  // lowercased. Derive and erase rules, which add and remove alternatives,
  // play no part: this is the one code per syllable.
  std::string apply(const std::string& pinyin) const;

  // Every spelling the algebra makes of the syllable, as Rime's speller
  // does: the rules in order over the set of spellings, an erase rule
  // dropping each spelling it matches whole, a derive rule adding the
  // rewritten spelling right after each one it changes, an xform rule
  // rewriting each; then lowercased, without repeats. The syllable's own
  // spelling comes first unless erased; empty when all are erased.
  std::vector<std::string> spellings(const std::string& pinyin) const;

  size_t size() const { return rules_.size(); }

 private:
  enum class Kind { kXform, kDerive, kErase };
  struct Rule {
    Kind kind;
    std::regex pattern;
    std::string replacement;
  };

  // `source` names the text in the error.
  static DoublePinyinRules parse(std::string_view text, const std::string& source);

  std::vector<Rule> rules_;
};

}  // namespace vexo::modelgen

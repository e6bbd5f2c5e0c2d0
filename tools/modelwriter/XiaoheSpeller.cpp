// The flypy speller algebra as string operations. Each rule is the schema's
// own, in its order; upper-case letters mark finals already converted, so
// later rules (which name lower-case letters) leave them alone, as the
// schema's regular expressions do.
#include "XiaoheSpeller.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace vexo::modelwriter {
namespace {

bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// xform/(alternatives)$/replacement/; with `lead`, the schema's "(.)": one
// character must stand before the matched tail and is kept.
bool replaceTail(std::string& s, std::initializer_list<std::string_view> tails, std::string_view replacement,
                 bool lead = false) {
  for (std::string_view tail : tails)
    if (endsWith(s, tail) && (!lead || s.size() > tail.size())) {
      // A new string rather than replace(): g++ 12 at -O3 warns falsely on it.
      s = s.substr(0, s.size() - tail.size()) + std::string(replacement);
      return true;
    }
  return false;
}

// xform/^head/replacement/
void replaceHead(std::string& s, std::string_view head, std::string_view replacement) {
  if (s.compare(0, head.size(), head) == 0) s = std::string(replacement) + s.substr(head.size());
}

// The xform rules from "iu$ -> Q" to "in$ -> B", in the schema's order.
void convertFinals(std::string& s) {
  replaceTail(s, {"iu"}, "Q");
  replaceTail(s, {"ei"}, "W", true);
  replaceTail(s, {"uan"}, "R");
  replaceTail(s, {"ue", "ve"}, "T");
  replaceTail(s, {"un"}, "Y");
  replaceHead(s, "sh", "U");
  replaceHead(s, "ch", "I");
  replaceHead(s, "zh", "V");
  replaceTail(s, {"uo"}, "O");
  replaceTail(s, {"ie"}, "P");
  replaceTail(s, {"iong", "ong"}, "S");  // i?ong$: the longer match starts first
  replaceTail(s, {"ing", "uai"}, "K");
  replaceTail(s, {"ai"}, "D", true);
  replaceTail(s, {"en"}, "F", true);
  replaceTail(s, {"eng"}, "G", true);
  replaceTail(s, {"iang", "uang"}, "L");
  replaceTail(s, {"ang"}, "H", true);
  replaceTail(s, {"ian"}, "M");
  replaceTail(s, {"an"}, "J", true);
  replaceTail(s, {"ou"}, "Z", true);
  replaceTail(s, {"ia", "ua"}, "X");
  replaceTail(s, {"iao"}, "N");
  replaceTail(s, {"ao"}, "C", true);
  replaceTail(s, {"ui"}, "V");
  replaceTail(s, {"in"}, "B");
}

}  // namespace

std::vector<std::string> xiaoheCodes(std::string_view syllable) {
  if (syllable == "xx") return {};  // erase/^xx$/
  const std::string s(syllable);
  std::vector<std::string> spellings{s};
  // derive/^([jqxy])u$/$1v/
  if (s.size() == 2 && in(s[0], "jqxy") && s[1] == 'u') spellings.push_back(std::string{s[0], 'v'});
  // derive/^([aoe])([ioun])$/$1$1$2/
  if (s.size() == 2 && in(s[0], "aoe") && in(s[1], "ioun"))
    spellings.push_back(std::string{s[0], s[0], s[1]});
  std::vector<std::string> codes;
  for (std::string spelling : spellings) {
    // xform/^([aoe])(ng)?$/$1$1$2/
    if (!spelling.empty() && in(spelling[0], "aoe") && (spelling.size() == 1 || spelling.substr(1) == "ng"))
      spelling = spelling.substr(0, 1) + spelling;
    convertFinals(spelling);
    for (char& c : spelling) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // xlit
    const bool letters = std::all_of(spelling.begin(), spelling.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (spelling.size() == 2 && letters && std::find(codes.begin(), codes.end(), spelling) == codes.end())
      codes.push_back(spelling);
  }
  return codes;
}

}  // namespace vexo::modelwriter

// The flypy algebra, kept here as the schema ships it so that the decoder
// lexicon, its tests and benchmarks need no schema file.
#include "XiaoheSpeller.h"

#include <algorithm>

#include "DoublePinyinRules.h"

namespace vexo::modelgen {
namespace {

constexpr std::string_view kFlypyAlgebra = R"(  algebra:
    - erase/^xx$/
    - derive/^([jqxy])u$/$1v/
    - derive/^([aoe])([ioun])$/$1$1$2/
    - xform/^([aoe])(ng)?$/$1$1$2/
    - xform/iu$/Q/
    - xform/(.)ei$/$1W/
    - xform/uan$/R/
    - xform/[uv]e$/T/
    - xform/un$/Y/
    - xform/^sh/U/
    - xform/^ch/I/
    - xform/^zh/V/
    - xform/uo$/O/
    - xform/ie$/P/
    - xform/i?ong$/S/
    - xform/ing$|uai$/K/
    - xform/(.)ai$/$1D/
    - xform/(.)en$/$1F/
    - xform/(.)eng$/$1G/
    - xform/[iu]ang$/L/
    - xform/(.)ang$/$1H/
    - xform/ian$/M/
    - xform/(.)an$/$1J/
    - xform/(.)ou$/$1Z/
    - xform/[iu]a$/X/
    - xform/iao$/N/
    - xform/(.)ao$/$1C/
    - xform/ui$/V/
    - xform/in$/B/
    - xlit/QWRTYUIOPSDFGHJKLZXCVBNM/qwrtyuiopsdfghjklzxcvbnm/
)";

}  // namespace

std::vector<std::string> xiaoheCodes(std::string_view syllable) {
  static const DoublePinyinRules rules = DoublePinyinRules::fromSchemaText(kFlypyAlgebra);
  std::vector<std::string> codes;
  for (std::string& spelling : rules.spellings(std::string(syllable))) {
    const bool letters = std::all_of(spelling.begin(), spelling.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (spelling.size() == 2 && letters) codes.push_back(std::move(spelling));
  }
  return codes;
}

}  // namespace vexo::modelgen

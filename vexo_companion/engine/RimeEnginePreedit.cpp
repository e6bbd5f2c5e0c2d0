// The preedit shown to the user. Nine-key schemas type digits, which say
// little on screen: they show the highlighted candidate's spelled reading
// and spell out the digits still unconverted.
#include <array>
#include <string_view>

#include "engine/RimeEngine.h"
#include "engine/RimeEngineContext.h"
#include "engine/RimeEngineText.h"

namespace vexo {
namespace {

constexpr std::array<std::string_view, 3> kNineKeySchemas = {"luna_pinyin_t9", "wanxiang_t9",
                                                             "ice_t9"};
// Letters of the digits 2 to 9.
constexpr std::array<std::string_view, 8> kDigitLetters = {"abc", "def", "ghi",  "jkl",
                                                           "mno", "pqrs", "tuv", "wxyz"};
constexpr std::string_view kOpenBracket = "\u3014";   // 〔
constexpr std::string_view kCloseBracket = "\u3015";  // 〕

// Removes every "〔...〕" (the shortest run from an opening bracket to the
// next closing one).
std::string removeBracketed(std::string text) {
  std::size_t from = 0;
  while ((from = text.find(kOpenBracket, from)) != std::string::npos) {
    const std::size_t close = text.find(kCloseBracket, from + kOpenBracket.size());
    if (close == std::string::npos) break;
    text.erase(from, close + kCloseBracket.size() - from);
  }
  return text;
}

std::string spellDigits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '2' && c <= '9') {
      out += '[';
      out += kDigitLetters[static_cast<std::size_t>(c - '2')];
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool RimeEngine::isNineKeySchema(std::string_view schema) {
  for (auto id : kNineKeySchemas) {
    if (id == schema) return true;
  }
  return false;
}

std::string RimeEngine::preeditFromContext(const RimeContext& context) const {
  const RimeComposition& composition = context.composition;
  std::string preedit = composition.preedit ? composition.preedit : "";
  if (!isNineKeySchema(schema_)) return preedit;

  const RimeMenu& menu = context.menu;
  const int highlighted = menu.highlighted_candidate_index;
  if (menu.candidates && highlighted >= 0 && highlighted < menu.num_candidates) {
    const char* comment = menu.candidates[highlighted].comment;
    std::string reading = comment ? rime_text::trimWhitespace(comment) : std::string();
    if (!reading.empty()) {
      const int selEnd = composition.sel_end;
      if (selEnd > 0 && selEnd < composition.length &&
          static_cast<std::size_t>(selEnd) < preedit.size()) {
        reading += ' ';
        reading += preedit.substr(static_cast<std::size_t>(selEnd));
      }
      preedit = std::move(reading);
    }
  }
  if (schema_ == "wanxiang_t9") {
    if (preedit.find(kOpenBracket) != std::string::npos) preedit = removeBracketed(std::move(preedit));
    std::optional<std::string> plain = rime_text::stripDiacritics(preedit);
    if (plain) preedit = std::move(*plain);
  }
  return spellDigits(preedit);
}

}  // namespace vexo

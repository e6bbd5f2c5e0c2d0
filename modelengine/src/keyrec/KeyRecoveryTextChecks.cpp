// Whether a text can be read as a typed code, by the character model's
// readings and word trie.
#include <bitset>

#include "keyrec/KeyRecoveryChooser.h"

namespace vexo::keyrec {
namespace {

using Reach = std::bitset<kMaxReadingCode + 1>;  // code offsets 0..96 reached so far

Layout layoutOf(bool alternative) { return alternative ? kAlternativeLayout : kFullLayout; }

// Advances every reached offset by each reading whose spelling matches the
// code there (and, with initials, by one when the code letter there is the
// reading's first letter).
Reach advance(const VexoKeyRecoveryContext& context, const Reach& from, U16List readings, std::string_view code,
              Layout layout, bool initials) {
  Reach to;
  for (size_t p = 0; p <= code.size(); ++p) {
    if (!from.test(p)) continue;
    for (uint32_t r = 0; r < readings.size; ++r) {
      const std::string_view spelling = readingSpelling(context.characters, readings[r], layout);
      if (spelling.empty()) continue;
      if (code.substr(p, spelling.size()) == spelling) to.set(p + spelling.size());
      if (initials && p < code.size() && code[p] == spelling[0]) to.set(p + 1);
    }
  }
  return to;
}

// The left-to-right walk: words from the trie when `useWords`, else every
// character alone with all its readings.
bool walk(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code, bool alternative,
          bool useWords, bool initials) {
  if (code.size() > kMaxReadingCode || !allCjk(text)) return false;
  const CharacterModel& model = context.characters;
  const Layout layout = layoutOf(alternative);
  Reach reach;
  reach.set(0);
  size_t i = 0;
  while (i < text.size()) {
    size_t length = 0;
    const int32_t word = useWords ? longestWord(model, text.data() + i, text.size() - i, &length) : -1;
    if (word >= 0) {
      const WordNode node = wordNode(model, word);
      for (size_t t = 0; t < length; ++t) {
        // A word whose stored characters are fewer than its length reads
        // nothing for the rest.
        const U16List readings =
            t < node.charEnd - node.charBegin ? wordCharacterReadings(model, node.charBegin + uint32_t(t)) : U16List{};
        reach = advance(context, reach, readings, code, layout, initials);
        if (reach.none()) return false;
      }
      i += length;
    } else {
      reach = advance(context, reach, characterReadings(model, text[i]), code, layout, initials);
      if (reach.none()) return false;
      ++i;
    }
  }
  return reach.test(code.size());
}

bool isAsciiLetter(uint32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }
bool isUnifiedIdeograph(uint32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

}  // namespace

bool decodeLenientUtf8(std::string_view text, CodePoints* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length;
    uint32_t cp;
    if (lead < 0x80) {
      length = 1, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) cp = cp << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    out->push_back(cp);
    i += length;
  }
  return true;
}

bool textReadsAsCode(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code,
                     bool alternative) {
  return walk(context, text, code, alternative, true, false);
}

bool textReadable(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code,
                  bool alternative) {
  return walk(context, text, code, alternative, true, false) || walk(context, text, code, alternative, false, false);
}

bool textReadableWithInitials(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code,
                              bool alternative) {
  return walk(context, text, code, alternative, true, true);
}

bool textSpellsCode(const VexoKeyRecoveryContext& context, const CodePoints& text, std::string_view code,
                    bool alternative) {
  bool letters = false, characters = false;
  for (uint32_t cp : text) {
    if (isAsciiLetter(cp))
      letters = true;
    else if (isUnifiedIdeograph(cp))
      characters = true;
    else
      return false;
  }
  if (!letters || !characters) return false;
  const CharacterModel& model = context.characters;
  const Layout layout = layoutOf(alternative);
  std::string spelling;
  size_t i = 0;
  while (i < text.size()) {
    if (isAsciiLetter(text[i])) {
      spelling += static_cast<char>(text[i] | 0x20);
      ++i;
      if (spelling.size() > code.size()) return false;
      continue;
    }
    size_t runEnd = i;
    while (runEnd < text.size() && isUnifiedIdeograph(text[runEnd])) ++runEnd;
    while (i < runEnd) {
      size_t length = 0;
      const int32_t word = longestWord(model, text.data() + i, runEnd - i, &length);
      if (word >= 0) {
        const WordNode node = wordNode(model, word);
        for (size_t t = 0; t < length; ++t) {
          if (t >= node.charEnd - node.charBegin) return false;
          const U16List readings = wordCharacterReadings(model, node.charBegin + uint32_t(t));
          if (readings.empty()) return false;
          const std::string_view s = readingSpelling(model, readings[0], layout);
          if (s.empty()) return false;
          spelling += s;
        }
        i += length;
      } else {
        const uint32_t primary = primaryReading(model, text[i]);
        const std::string_view s = primary == kNoReading ? std::string_view() : readingSpelling(model, primary, layout);
        if (s.empty()) return false;
        spelling += s;
        ++i;
      }
      // Already longer than the code: it cannot equal it.
      if (spelling.size() > code.size()) return false;
    }
  }
  return spelling == code;
}

double textCharScore(const VexoKeyRecoveryContext& context, const CodePoints& text) {
  return characterScore(context.characters, text.data(), text.size());
}

}  // namespace vexo::keyrec

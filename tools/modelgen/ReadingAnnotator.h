// Reads Simplified Chinese text the way Rime's luna_pinyin spells it: the
// text is cut into the dictionary's words by the best total weight (the
// essay's frequencies, as luna_pinyin's preset vocabulary), each word takes
// its heaviest dictionary reading, and a character outside any word its own
// heaviest reading. The dictionary is written in Traditional characters;
// its texts are folded to Simplified (ICU's Traditional-Simplified) once, at
// construction. The training corpus and the models' evaluation share this
// one reader, so that both type the same codes for the same text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KeyRecoveryModelGenerator.h"

namespace vexo::modelgen {

class ReadingAnnotator {
 public:
  // The longest word the segmentation takes.
  static constexpr std::size_t kMaxWordLength = 8;

  struct Word {
    std::u32string text;
    std::vector<std::string> syllables;  // one lowercase pinyin syllable per character
  };

  // Reads the dictionary and the essay of `files`. Throws
  // std::runtime_error when a file cannot be read or ICU lacks the
  // transliterator.
  static ReadingAnnotator fromRimeData(const RimeDataFiles& files);

  // The words of `text`, every character of which must lie in
  // U+3400..U+9FFF; nullopt when a character has no reading (or is not
  // such a character). Any thread may call a const annotator.
  std::optional<std::vector<Word>> annotate(std::u32string_view text) const;

  // The full-pinyin keys of the words (their syllables run together).
  static std::string fullPinyin(const std::vector<Word>& words);
  // The Xiaohe keys: each syllable's own two-key code; nullopt when a
  // syllable has none ("m", "ng").
  static std::optional<std::string> xiaohe(const std::vector<Word>& words);

 private:
  struct Entry {
    double frequency = 0.0;              // essay uses, 0 when the essay has none
    std::vector<std::string> syllables;  // heaviest reading; empty for an essay-only word
    double readingWeight = -1.0;
  };
  std::unordered_map<std::u32string, Entry> words_;  // two or more characters
  std::unordered_map<char32_t, Entry> characters_;
  double logTotal_ = 0.0;
};

}  // namespace vexo::modelgen

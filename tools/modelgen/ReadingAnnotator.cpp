// Word segmentation and readings of Simplified text from Rime's data.
#include "ReadingAnnotator.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "RimeSources.h"
#include "XiaoheSpeller.h"

namespace vexo::modelgen {
namespace {

bool isHan(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

class Simplifier {
 public:
  Simplifier() {
    UErrorCode status = U_ZERO_ERROR;
    transliterator_.reset(icu::Transliterator::createInstance(icu::UnicodeString(u"Traditional-Simplified"),
                                                              UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !transliterator_) throw std::runtime_error("ICU has no Traditional-Simplified");
  }

  std::u32string operator()(const std::u32string& text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
    transliterator_->transliterate(unicode);
    std::u32string out(static_cast<size_t>(unicode.countChar32()), U'\0');
    UErrorCode status = U_ZERO_ERROR;
    unicode.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
    return U_FAILURE(status) ? std::u32string() : out;
  }

 private:
  std::unique_ptr<icu::Transliterator> transliterator_;
};

}  // namespace

ReadingAnnotator ReadingAnnotator::fromRimeData(const RimeDataFiles& files) {
  Simplifier simplify;
  ReadingAnnotator annotator;
  // Readings of one folded text: the weights of every Traditional text that
  // folds to it add up, so 发 takes what 發 and 髮 share.
  std::unordered_map<std::u32string, std::vector<std::pair<std::vector<std::string>, double>>> readings;
  for (DictionaryEntry& entry : readDictionary(files.dictionary)) {
    bool han = true;
    for (char32_t c : entry.text) han = han && isHan(c);
    if (!han) continue;
    const std::u32string folded = simplify(entry.text);
    if (folded.size() != entry.text.size()) continue;
    auto& list = readings[folded];
    bool found = false;
    for (auto& [syllables, weight] : list)
      if (syllables == entry.syllables) {
        weight += entry.weight;
        found = true;
      }
    if (!found) list.emplace_back(std::move(entry.syllables), entry.weight);
  }
  for (auto& [text, list] : readings) {
    Entry& entry = text.size() == 1 ? annotator.characters_[text[0]] : annotator.words_[text];
    for (auto& [syllables, weight] : list)
      if (weight > entry.readingWeight) {  // file order breaks ties
        entry.readingWeight = weight;
        entry.syllables = syllables;
      }
  }
  double total = 0.0;
  for (const EssayWord& word : readEssay(files.essay)) {
    bool han = !word.text.empty() && word.text.size() <= kMaxWordLength;
    for (char32_t c : word.text) han = han && isHan(c);
    if (!han) continue;
    const std::u32string folded = simplify(word.text);
    if (folded.size() != word.text.size()) continue;
    Entry& entry = folded.size() == 1 ? annotator.characters_[folded[0]] : annotator.words_[folded];
    entry.frequency += word.frequency;
    total += word.frequency;
  }
  annotator.logTotal_ = std::log(total + 1.0);
  return annotator;
}

std::optional<std::vector<ReadingAnnotator::Word>> ReadingAnnotator::annotate(std::u32string_view text) const {
  const size_t n = text.size();
  for (char32_t c : text) {
    const auto found = characters_.find(c);
    if (!isHan(c) || found == characters_.end() || found->second.syllables.empty()) return std::nullopt;
  }
  // Best total log frequency of the text's first i characters, and where
  // its last word starts. A character on its own counts half a use less
  // than its essay uses, so that a known word beats its characters.
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> best(n + 1, kNone);
  std::vector<size_t> from(n + 1, 0);
  best[0] = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (best[i] == kNone) continue;
    for (size_t length = 1; length <= kMaxWordLength && i + length <= n; ++length) {
      double frequency;
      if (length == 1) {
        frequency = characters_.at(text[i]).frequency * 0.5 + 0.1;
      } else {
        const auto found = words_.find(std::u32string(text.substr(i, length)));
        if (found == words_.end()) continue;
        frequency = found->second.frequency + 0.5;
      }
      const double score = best[i] + std::log(frequency) - logTotal_;
      if (score > best[i + length]) {
        best[i + length] = score;
        from[i + length] = i;
      }
    }
  }
  std::vector<Word> words;
  for (size_t end = n; end > 0; end = from[end]) {
    Word word{std::u32string(text.substr(from[end], end - from[end])), {}};
    const auto found = word.text.size() > 1 ? words_.find(word.text) : words_.end();
    if (found != words_.end() && found->second.syllables.size() == word.text.size()) {
      word.syllables = found->second.syllables;
    } else {
      for (char32_t c : word.text) word.syllables.push_back(characters_.at(c).syllables.front());
    }
    words.push_back(std::move(word));
  }
  return std::vector<Word>(words.rbegin(), words.rend());
}

std::string ReadingAnnotator::fullPinyin(const std::vector<Word>& words) {
  std::string keys;
  for (const Word& word : words)
    for (const std::string& syllable : word.syllables) keys += syllable;
  return keys;
}

std::optional<std::string> ReadingAnnotator::xiaohe(const std::vector<Word>& words) {
  std::string keys;
  for (const Word& word : words)
    for (const std::string& syllable : word.syllables) {
      const std::vector<std::string> codes = xiaoheCodes(syllable);
      if (codes.empty()) return std::nullopt;
      keys += codes.front();
    }
  return keys;
}

}  // namespace vexo::modelgen

// The exact-sentence side of an "E" request: which of the input method's
// marked candidates the typed code spells exactly, and one whole sentence
// decoded for the code after the end of the context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/ModelVocabulary.h"

struct VexoPinyinDecoder;
struct VexoPinyinLexicon;

namespace vexo {

// Owns the loaded pinyin decoder, its reading lexicon and the vocabulary
// for its lifetime and frees the native handles when destroyed.
//
// Threads: one call at a time. Every decode writes the decoder handle's
// working memory, so calls must never overlap; the models request engine
// makes them from its one queue. The object itself never changes after
// creation.
class ExactSentenceDecoder {
 public:
  static constexpr const char* kDecoderFileName = "PinyinDecoder.bin";
  static constexpr const char* kLexiconFileName = "PinyinDecoderLexicon.bin";
  // Codes outside these UTF-8 lengths are not decoded.
  static constexpr std::size_t kMinCodeLength = 4;
  static constexpr std::size_t kMaxCodeLength = 64;
  // How much of the context's end the decoder reads.
  static constexpr std::size_t kContextScalars = 16;

  struct Result {
    std::vector<int> positions;  // 1-based candidate positions, ascending
    std::string sentence;        // empty when none was decoded
  };

  // Loads, in this order, the vocabulary (ModelVocabulary::kFileName), the
  // decoder (kDecoderFileName) and the lexicon (kLexiconFileName) from
  // `folder`. Returns null when a file is missing or cannot be loaded (a
  // vocabulary that is not exactly 12288 texts included), and then names
  // that file in `*failure` when given; `*failure` is emptied on success.
  // Nothing is left loaded after a failure. Throws only std::bad_alloc,
  // with `*failure` naming the file it was loading.
  static std::unique_ptr<ExactSentenceDecoder> create(const std::filesystem::path& folder,
                                                      std::string* failure = nullptr);

  ~ExactSentenceDecoder();
  ExactSentenceDecoder(const ExactSentenceDecoder&) = delete;
  ExactSentenceDecoder& operator=(const ExactSentenceDecoder&) = delete;

  // For one candidate page: `flags` holds one character (grapheme cluster)
  // per candidate. "2" on the first candidate accepts it as it is; "1", or
  // "2" on a later one, accepts it when the check passes (a candidate that
  // is empty, holds anything but Chinese, or a character without an id
  // passes; else the lexicon must spell it with `code`); any other flag
  // leaves it out. The sentence is sentence() of the code, or empty.
  // Nothing at all (no positions, empty sentence) unless the flags count
  // the candidates and are not empty, and the code is 4 to 64 letters a..z
  // (an even number when `xiaohe`, the code being Xiaohe double pinyin
  // rather than full pinyin). Throws std::runtime_error only when ICU cannot
  // break `flags` into characters.
  Result decode(std::string_view code, bool xiaohe, std::string_view context,
                const std::vector<std::string>& candidates, std::string_view flags) const;

  // The best sentence for the whole code after the context's last 16
  // scalars (a scalar without an id reads as the unknown id), when the
  // decoder finds one made only of Chinese characters, one per target id.
  std::optional<std::string> sentence(std::string_view code, bool xiaohe, std::string_view context) const;

  // The ids of the text's scalars in order, leaving out scalars without one.
  std::vector<int32_t> tokenIDs(std::string_view text) const;

 private:
  struct DecoderFree {
    void operator()(VexoPinyinDecoder* decoder) const;
  };
  struct LexiconFree {
    void operator()(VexoPinyinLexicon* lexicon) const;
  };

  ExactSentenceDecoder(std::unique_ptr<VexoPinyinDecoder, DecoderFree> model,
                       std::unique_ptr<VexoPinyinLexicon, LexiconFree> lexicon, ModelVocabulary vocabulary);

  bool spells(std::string_view code, uint32_t mode, std::string_view candidate) const;

  const std::unique_ptr<VexoPinyinDecoder, DecoderFree> model_;
  const std::unique_ptr<VexoPinyinLexicon, LexiconFree> lexicon_;
  const ModelVocabulary vocabulary_;
};

}  // namespace vexo

// The models' shared vocabulary, "ContextTeacher.vocab.json": the text of
// every token id of the teacher and of the sentence decoder's targets, so
// that the application turns characters into the ids the model files were
// made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexo {

// Immutable once made; any thread may read it.
class ModelVocabulary {
 public:
  static constexpr const char* kFileName = "ContextTeacher.vocab.json";
  static constexpr std::size_t kTokenCount = 12288;
  // Ids with a fixed meaning: a candidate slot's padding, a character
  // without an id, the start of a context.
  static constexpr int32_t kPadId = 0;
  static constexpr int32_t kUnknownId = 1;
  static constexpr int32_t kStartId = 2;
  // 12288 short texts take under 100 KB; anything far larger is not ours.
  static constexpr std::size_t kReadLimit = 1 << 20;

  // The vocabulary of a JSON object whose "tokens" is an array of exactly
  // kTokenCount strings (other keys are ignored); nullopt for anything else,
  // ill-formed UTF-8 included.
  static std::optional<ModelVocabulary> parse(std::string_view json);

  // parse() of the file at `path`; nullopt when it is missing, unreadable,
  // larger than kReadLimit or not a vocabulary. Throws only std::bad_alloc.
  static std::optional<ModelVocabulary> read(const std::filesystem::path& path);

  // tokens()[id] is the text of token id.
  const std::vector<std::string>& tokens() const { return tokens_; }

  // The id of a Unicode scalar: the last index whose text is exactly that
  // one scalar; nullopt when none is.
  std::optional<int32_t> id(char32_t scalar) const;

 private:
  explicit ModelVocabulary(std::vector<std::string> tokens);

  std::vector<std::string> tokens_;
  std::unordered_map<char32_t, int32_t> ids_;
};

}  // namespace vexo

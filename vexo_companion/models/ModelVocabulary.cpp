#include "models/ModelVocabulary.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "models/ChineseText.h"
#include "support/File.h"

namespace vexo {

ModelVocabulary::ModelVocabulary(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const std::u32string scalars = scalarsOf(tokens_[i]);
    if (scalars.size() == 1) ids_[scalars[0]] = static_cast<int32_t>(i);  // a later entry wins
  }
}

std::optional<ModelVocabulary> ModelVocabulary::parse(std::string_view json) {
  // The parser validates UTF-8, so every token decodes as it reads.
  const nlohmann::json document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto found = document.find("tokens");
  if (found == document.end() || !found->is_array() || found->size() != kTokenCount) return std::nullopt;
  std::vector<std::string> tokens;
  tokens.reserve(kTokenCount);
  for (const nlohmann::json& token : *found) {
    if (!token.is_string()) return std::nullopt;
    tokens.push_back(token.get<std::string>());
  }
  return ModelVocabulary(std::move(tokens));
}

std::optional<ModelVocabulary> ModelVocabulary::read(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = file::readFile(path, kReadLimit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  return parse(*text);
}

std::optional<int32_t> ModelVocabulary::id(char32_t scalar) const {
  const auto found = ids_.find(scalar);
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vexo

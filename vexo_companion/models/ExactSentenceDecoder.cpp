#include "models/ExactSentenceDecoder.h"

#include <utility>

#include "models/ChineseText.h"
#include "support/Text.h"
#include "vexo_modelengine.h"

namespace vexo {
namespace {

// The sentence search: a beam of 4 scored by raw logits, the best result only.
constexpr int32_t kBeamWidth = 4;
constexpr int32_t kRawScores = 1;

uint32_t modeOf(bool xiaohe) { return xiaohe ? VEXO_P2H_MODE_XIAOHE : VEXO_P2H_MODE_FULL_PINYIN; }

void report(std::string* failure, std::string_view what) {
  if (failure) *failure = what;
}

}  // namespace

void ExactSentenceDecoder::DecoderFree::operator()(VexoPinyinDecoder* decoder) const { vexo_p2h_free(decoder); }
void ExactSentenceDecoder::LexiconFree::operator()(VexoPinyinLexicon* lexicon) const {
  vexo_p2h_lexicon_free(lexicon);
}

ExactSentenceDecoder::ExactSentenceDecoder(std::unique_ptr<VexoPinyinDecoder, DecoderFree> model,
                                           std::unique_ptr<VexoPinyinLexicon, LexiconFree> lexicon,
                                           ModelVocabulary vocabulary)
    : model_(std::move(model)), lexicon_(std::move(lexicon)), vocabulary_(std::move(vocabulary)) {}

ExactSentenceDecoder::~ExactSentenceDecoder() = default;

std::unique_ptr<ExactSentenceDecoder> ExactSentenceDecoder::create(const std::filesystem::path& folder,
                                                                   std::string* failure) {
  // Each file is named before it is loaded, so that a load that runs out
  // of memory leaves its name behind too.
  report(failure, ModelVocabulary::kFileName);
  std::optional<ModelVocabulary> vocabulary = ModelVocabulary::read(folder / ModelVocabulary::kFileName);
  if (!vocabulary) return nullptr;
  report(failure, kDecoderFileName);
  std::unique_ptr<VexoPinyinDecoder, DecoderFree> model(vexo_p2h_load((folder / kDecoderFileName).c_str()));
  if (!model) return nullptr;
  report(failure, kLexiconFileName);
  std::unique_ptr<VexoPinyinLexicon, LexiconFree> lexicon(vexo_p2h_lexicon_load((folder / kLexiconFileName).c_str()));
  if (!lexicon) return nullptr;  // frees the decoder
  std::unique_ptr<ExactSentenceDecoder> decoder(
      new ExactSentenceDecoder(std::move(model), std::move(lexicon), std::move(*vocabulary)));
  report(failure, "");
  return decoder;
}

ExactSentenceDecoder::Result ExactSentenceDecoder::decode(std::string_view code, bool xiaohe,
                                                          std::string_view context,
                                                          const std::vector<std::string>& candidates,
                                                          std::string_view flags) const {
  if (flags.empty() || code.size() < kMinCodeLength || code.size() > kMaxCodeLength ||
      containsNonLowercaseLetter(code) || (xiaohe && code.size() % 2 != 0)) {
    return {};
  }
  const std::vector<std::string_view> marks = text::graphemeClusters(flags);
  if (marks.size() != candidates.size()) return {};
  const uint32_t mode = modeOf(xiaohe);
  Result result;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // "2" vouches for the first candidate only; further down it asks for
    // the same check as "1".
    const bool accepted = (marks[i] == "2" && i == 0) ||
                          ((marks[i] == "1" || marks[i] == "2") && spells(code, mode, candidates[i]));
    if (accepted) result.positions.push_back(static_cast<int>(i + 1));
  }
  result.sentence = sentence(code, xiaohe, context).value_or("");
  return result;
}

bool ExactSentenceDecoder::spells(std::string_view code, uint32_t mode, std::string_view candidate) const {
  // Only all-Chinese texts whose every character has an id can be checked
  // against the lexicon; anything else is the input method's to judge.
  if (candidate.empty() || containsNonChineseScalar(candidate)) return true;
  const std::vector<int32_t> ids = tokenIDs(candidate);
  if (ids.size() != scalarsOf(candidate).size()) return true;
  return vexo_p2h_lexicon_check(lexicon_.get(), mode, code.data(), code.size(), ids.data(), ids.size()) == 1;
}

std::optional<std::string> ExactSentenceDecoder::sentence(std::string_view code, bool xiaohe,
                                                          std::string_view context) const {
  const std::u32string scalars = scalarsOf(context);
  const std::size_t from = scalars.size() > kContextScalars ? scalars.size() - kContextScalars : 0;
  std::vector<int32_t> prefix{ModelVocabulary::kStartId};
  for (std::size_t i = from; i < scalars.size(); ++i) {
    prefix.push_back(vocabulary_.id(scalars[i]).value_or(ModelVocabulary::kUnknownId));
  }
  prefix.push_back(VEXO_P2H_SEPARATOR_ID);

  VexoDecodeResult best{};
  const int32_t found = vexo_p2h_decode(model_.get(), lexicon_.get(), static_cast<int32_t>(modeOf(xiaohe)),
                                        code.data(), code.size(), prefix.data(), prefix.size(), kBeamWidth,
                                        kRawScores, &best, 1, nullptr, 0);
  if (found != 1 || best.count < 1 || best.count > VEXO_P2H_MAX_RESULT_IDS) return std::nullopt;

  const std::vector<std::string>& tokens = vocabulary_.tokens();
  std::string text;
  for (uint32_t i = 0; i < best.count; ++i) {
    const int32_t id = best.ids[i];
    if (id >= 0 && static_cast<std::size_t>(id) < tokens.size()) text += tokens[static_cast<std::size_t>(id)];
  }
  // One Chinese character per id: a token of several characters, or one
  // that is not Chinese, means the result is no sentence for this code.
  if (scalarsOf(text).size() != best.count || containsNonChineseScalar(text)) return std::nullopt;
  return text;
}

std::vector<int32_t> ExactSentenceDecoder::tokenIDs(std::string_view text) const {
  std::vector<int32_t> ids;
  for (char32_t scalar : scalarsOf(text)) {
    if (const std::optional<int32_t> id = vocabulary_.id(scalar)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace vexo

// Candidates of a typed code, looked up in a second session so the main
// session's composition is never disturbed.
#include <cstring>

#include "engine/RimeEngine.h"
#include "engine/RimeEngineContext.h"

namespace vexo {
namespace {

constexpr std::size_t kPreviewSearchLimit = 32;
constexpr std::size_t kFirstKeyLimit = 8;

// Codes librime takes as raw input unchanged; anything else (capitals,
// spaces, punctuation) means something only as keys.
bool isPlainCode(std::string_view code) {
  for (char c : code) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ';' || c == '\'';
    if (!plain) return false;
  }
  return !code.empty();
}

}  // namespace

bool RimeEngine::preparePreview(std::string_view code) {
  if (!api_ || session_ == 0 || code.empty()) return false;
  if (previewSession_ == 0) {
    previewSession_ = api_->base.create_session();
    if (previewSession_ == 0 || !api_->base.select_schema(previewSession_, schema_.c_str())) {
      closePreview();
      return false;
    }
    applyTraditional(traditional_, previewSession_);
  }
  api_->base.clear_composition(previewSession_);
  if (hasSetInput() && isPlainCode(code) &&
      api_->set_input(previewSession_, std::string(code).c_str())) {
    return true;
  }
  api_->base.clear_composition(previewSession_);
  for (char byte : code) {
    const bool wasEmpty = inputOf(previewSession_).empty();
    api_->base.process_key(previewSession_, static_cast<unsigned char>(byte), 0);
    // A preview never teaches the user dictionary what it committed.
    captureCommit(previewSession_, wasEmpty);
  }
  return true;
}

std::vector<std::string> RimeEngine::previewCandidates(std::string_view code, std::size_t limit) {
  return previewCandidates(code, 0, limit);
}

std::vector<std::string> RimeEngine::previewCandidates(std::string_view code, std::size_t start,
                                                       std::size_t limit) {
  if (!preparePreview(code)) return {};
  return candidatesForSession(previewSession_, start, limit);
}

std::optional<std::string> RimeEngine::previewFullInputCandidate(std::string_view code) {
  if (!preparePreview(code)) return std::nullopt;
  const std::string raw = inputOf(previewSession_);
  if (raw != code) return std::nullopt;
  RimeEngineContext context(*api_, previewSession_);
  if (!context) return std::nullopt;
  return fullInputCandidateFromContext(*context, raw, previewSession_);
}

std::optional<std::string> RimeEngine::previewReading(std::string_view code, std::string_view title,
                                                      std::int64_t index) {
  if (!hasHighlight() || !preparePreview(code)) return std::nullopt;
  if (index < 0) {
    const std::vector<std::string> listed =
        candidatesForSession(previewSession_, 0, kPreviewSearchLimit);
    std::size_t position = 0;
    while (position < listed.size() && listed[position] != title) ++position;
    if (position == listed.size()) return std::nullopt;
    index = static_cast<std::int64_t>(position);
  }
  api_->highlight_candidate(previewSession_, static_cast<std::size_t>(index));
  RimeEngineContext context(*api_, previewSession_);
  const RimeCandidate* candidate = context ? context.highlighted() : nullptr;
  if (!candidate) return std::nullopt;
  const RimeMenu& menu = context->menu;
  if (static_cast<std::int64_t>(menu.page_no) * menu.page_size + menu.highlighted_candidate_index !=
      index) {
    return std::nullopt;
  }
  if (outputText(candidate->text ? candidate->text : "") != title) return std::nullopt;
  return preeditFromContext(*context);
}

std::map<std::int64_t, std::string> RimeEngine::previewCompleteCandidates(
    std::string_view code, const std::vector<std::int64_t>& indexes) {
  std::map<std::int64_t, std::string> complete;
  if (indexes.empty() || !hasHighlight() || !preparePreview(code)) return complete;
  const std::string raw = inputOf(previewSession_);
  if (raw != code || api_->base.get_caret_pos(previewSession_) != raw.size()) return complete;
  for (std::int64_t index : indexes) {
    if (index < 0) continue;
    api_->highlight_candidate(previewSession_, static_cast<std::size_t>(index));
    RimeEngineContext context(*api_, previewSession_);
    const RimeCandidate* candidate = context ? context.highlighted() : nullptr;
    if (!candidate || !candidate->text) continue;
    const RimeMenu& menu = context->menu;
    const RimeComposition& composition = context->composition;
    if (menu.page_no < 0 || menu.page_size <= 0 ||
        static_cast<std::int64_t>(menu.page_no) * menu.page_size +
                menu.highlighted_candidate_index != index) {
      continue;
    }
    if (composition.sel_start != 0 || composition.sel_end != composition.length ||
        composition.sel_end != composition.cursor_pos) {
      continue;
    }
    const RimeContext& whole = *context;
    const char* preview =
        RIME_STRUCT_HAS_MEMBER(whole, whole.commit_text_preview) ? whole.commit_text_preview : nullptr;
    if (!preview || std::strcmp(preview, candidate->text) != 0) continue;
    complete[index] = outputText(candidate->text);
  }
  return complete;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>>
RimeEngine::firstKeyCandidateRows() {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> rows;
  for (const auto& [schema, name] : schemas()) {
    if (!openSession(schema)) continue;
    const std::string_view keys = isNineKeySchema(schema) ? "23456789" : "abcdefghijklmnopqrstuvwxyz";
    for (bool traditional : {false, true}) {
      setTraditional(traditional);
      auto& row = rows[schema + (traditional ? "/traditional" : "/simplified")];
      for (char key : keys) row[std::string(1, key)] = previewCandidates(std::string(1, key), kFirstKeyLimit);
    }
  }
  return rows;
}

}  // namespace vexo

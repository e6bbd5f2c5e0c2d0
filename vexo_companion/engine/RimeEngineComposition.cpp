// Keys, selections and commits of the main session, and reading it back.
#include <cstring>
#include <utility>

#include "engine/RimeEngine.h"
#include "engine/RimeEngineContext.h"
#include "engine/RimeEngineText.h"

namespace vexo {
namespace {

constexpr int kBackSpace = 0xff08;
constexpr std::size_t kMaxCandidateIndex = 2147483646;  // librime takes an int

}  // namespace

std::string RimeEngine::inputOf(RimeSessionId session) const {
  if (!api_ || session == 0) return {};
  const char* input = api_->base.get_input(session);
  return input ? input : "";
}

std::string RimeEngine::captureCommit(RimeSessionId session, bool learning) {
  if (!api_ || session == 0) return {};
  std::string text;
  RimeCommit commit{};
  RIME_STRUCT_INIT(RimeCommit, commit);
  if (api_->base.get_commit(session, &commit)) {
    if (commit.text) text = commit.text;
    api_->base.free_commit(&commit);
  }
  // A BackSpace right after a commit makes librime's memory drop what the
  // commit taught the user dictionary.
  if (!learning && !text.empty() && inputOf(session).empty()) {
    api_->base.process_key(session, kBackSpace, 0);
  }
  return outputText(text);
}

bool RimeEngine::key(int keycode) {
  if (!api_ || session_ == 0) return false;
  const bool wasEmpty = inputOf(session_).empty();
  const bool handled = api_->base.process_key(session_, keycode, 0);
  const std::string commit =
      captureCommit(session_, (learningEnabled_ && !provisionalSelection_) || wasEmpty);
  if (!commit.empty()) provisionalSelection_ = false;
  pendingCommit_ += commit;
  return handled;
}

std::optional<std::string> RimeEngine::remainingInputAfterHighlight(std::size_t index) {
  if (session_ == 0 || !hasHighlight() || !hasSetInput()) return std::nullopt;
  api_->highlight_candidate(session_, index);
  RimeEngineContext context(*api_, session_);
  if (!context) return std::nullopt;
  const RimeMenu& menu = context->menu;
  const RimeComposition& composition = context->composition;
  const long long absolute =
      static_cast<long long>(menu.page_no) * menu.page_size + menu.highlighted_candidate_index;
  if (absolute < 0 || static_cast<std::size_t>(absolute) != index) return std::nullopt;
  if (!composition.preedit) return std::nullopt;
  if (!(0 < composition.sel_end && composition.sel_end < composition.cursor_pos &&
        composition.cursor_pos <= composition.length)) {
    return std::nullopt;
  }
  const std::string raw = inputOf(session_);
  if (api_->base.get_caret_pos(session_) != raw.size()) return std::nullopt;
  const std::size_t preeditLength = std::strlen(composition.preedit);
  const auto from = static_cast<std::size_t>(composition.sel_end);
  const auto to = static_cast<std::size_t>(composition.cursor_pos);
  if (to > preeditLength) return std::nullopt;
  std::string rest(composition.preedit + from, to - from);
  if (rest.empty() || rest.size() >= raw.size() || !raw.ends_with(rest)) return std::nullopt;
  return rest;
}

bool RimeEngine::select(std::size_t index) {
  if (!api_ || session_ == 0) return false;
  const std::vector<std::string> candidate = candidatesFromIndex(index, 1);
  if (candidate.empty()) return false;
  if (auto rest = remainingInputAfterHighlight(index)) {
    // librime would not commit a candidate that covers only the front of
    // the input: commit it here and keep the rest as the input.
    api_->base.clear_composition(session_);
    api_->set_input(session_, rest->c_str());
    provisionalSelection_ = false;
    pendingCommit_ += candidate.front();
    return true;
  }
  const bool learning = learningEnabled_ && !provisionalSelection_;
  const bool selected = api_->base.select_candidate(session_, index);
  if (selected && !learningEnabled_) provisionalSelection_ = true;
  const std::string commit = captureCommit(session_, learning);
  if (!commit.empty() || inputOf(session_).empty()) provisionalSelection_ = false;
  pendingCommit_ += commit;
  return selected;
}

void RimeEngine::clear() {
  if (api_ && session_) api_->base.clear_composition(session_);
  pendingCommit_.clear();
  provisionalSelection_ = false;
}

bool RimeEngine::replaceInput(std::string_view text) {
  if (session_ == 0 || !hasSetInput()) return false;
  clear();
  return api_->set_input(session_, std::string(text).c_str());
}

std::string RimeEngine::takeCommit() { return std::exchange(pendingCommit_, std::string()); }

std::string RimeEngine::input() { return inputOf(session_); }

std::string RimeEngine::preedit() {
  if (!api_) return {};
  RimeEngineContext context(*api_, session_);
  return context ? preeditFromContext(*context) : std::string();
}

std::string RimeEngine::outputText(std::string_view text) const {
  if (!outputTransform_) return std::string(text);
  std::optional<std::string> converted = rime_text::transform(*outputTransform_, text);
  return converted && !converted->empty() ? *converted : std::string(text);
}

std::vector<std::string> RimeEngine::candidates() { return candidatesFromIndex(0, 32); }

std::vector<std::string> RimeEngine::candidatesFromIndex(std::size_t start, std::size_t limit) {
  return candidatesForSession(session_, start, limit);
}

std::vector<std::string> RimeEngine::candidatesForSession(RimeSessionId session, std::size_t start,
                                                          std::size_t limit) {
  std::vector<std::string> texts;
  if (!api_ || session == 0 || start > kMaxCandidateIndex) return texts;
  RimeCandidateListIterator iterator{};
  if (!api_->base.candidate_list_from_index(session, &iterator, static_cast<int>(start))) {
    return texts;
  }
  while (texts.size() < limit && api_->base.candidate_list_next(&iterator)) {
    texts.push_back(outputText(iterator.candidate.text ? iterator.candidate.text : ""));
  }
  api_->base.candidate_list_end(&iterator);
  return texts;
}

std::optional<std::string> RimeEngine::fullInputCandidateFromContext(const RimeContext& context,
                                                                     std::string_view rawInput,
                                                                     RimeSessionId session) {
  if (!api_ || rawInput.empty() || api_->base.get_caret_pos(session) != rawInput.size()) {
    return std::nullopt;
  }
  const RimeMenu& menu = context.menu;
  const RimeComposition& composition = context.composition;
  if (menu.page_no != 0 || menu.highlighted_candidate_index != 0 || menu.num_candidates < 1 ||
      !menu.candidates) {
    return std::nullopt;
  }
  if (composition.sel_start != 0 || composition.sel_end != composition.length ||
      composition.sel_end != composition.cursor_pos) {
    return std::nullopt;
  }
  const char* text = menu.candidates[0].text;
  return outputText(text ? text : "");
}

std::optional<std::string> RimeEngine::fullInputCandidate() {
  if (!api_) return std::nullopt;
  const std::string raw = inputOf(session_);
  RimeEngineContext context(*api_, session_);
  if (!context) return std::nullopt;
  return fullInputCandidateFromContext(*context, raw, session_);
}

RimeSnapshot RimeEngine::snapshot(std::size_t candidateLimit) {
  RimeSnapshot snapshot;
  const std::string raw = inputOf(session_);
  if (!raw.empty()) {
    snapshot.input = raw;
    {
      RimeEngineContext context(*api_, session_);
      if (context) {
        snapshot.preedit = preeditFromContext(*context);
        snapshot.fullInputCandidate = fullInputCandidateFromContext(*context, raw, session_);
      }
    }
    if (candidateLimit != 0) snapshot.candidates = candidatesFromIndex(0, candidateLimit);
  }
  snapshot.commit = takeCommit();
  return snapshot;
}

}  // namespace vexo

// The chooser's shared body and its three entry points. Both calls of a
// choice run the same collection from the same inputs, so the second
// rebuilds exactly the entries and sequences the first asked about.
#include "keyrec/KeyRecoveryChooser.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vexo::keyrec {
namespace {

enum class Phase { Request, Statistics, Plain };

struct TraceSink {
  ChoiceTraceSink sink;
  void* arg;
};
std::atomic<const TraceSink*> traceSink{nullptr};

struct PhaseInput {
  Phase phase;
  VexoTeacherRequest* request = nullptr;
  const VexoContextTeacherStats* stats = nullptr;
  const int32_t* unknownCounts = nullptr;
  int32_t statsCount = 0;
};

struct Inputs {
  VexoKeyRecoveryContext* context;
  const char* code;
  int32_t alternative;
  const VexoKeyRecoveryProposals* proposals;
  const char* currentText;
  const char* const* lists;
  const char* const* candidates;
  int32_t candidateCount;
  VexoKeyRecoveryChoice* choice;
};

inline constexpr size_t kMinTypedLetters = 3;
inline constexpr double kKindBonus[6] = {0.0, -0.5, 2.0, -3.0, 0.5, -7.5};
inline constexpr double kEarlyExitMargin = 2.5;       // peak_minus_lit below this keeps a readable literal
inline constexpr double kUncheckedCharScore = -60.0;  // character score of a current text that is not all CJK

VexoContextTeacherStats defaultStats(float avg, float minTok, size_t points) {
  const float sum = avg * static_cast<float>(std::max<size_t>(1, points));
  return {avg, sum, minTok, minTok + 1.0f, avg, avg};
}

// Step 5: one entry per distinct text that reads as its option's code.
std::vector<TextEntry> collectEntries(const Inputs& in, const ChoiceFrame& frame,
                                      const std::vector<std::string_view>& candidates) {
  const VexoKeyRecoveryProposals& p = *in.proposals;
  const VexoKeyRecoveryContext& context = *in.context;
  // The counts come from outside: never index past the record.
  const int32_t shortlist = std::min<int32_t>(p.shortlist_count, VEXO_KEYREC_SHORTLIST_SLOTS);
  const int32_t options = std::min<int32_t>(p.option_count, VEXO_KEYREC_MAX_OPTIONS);
  std::vector<TextEntry> entries;
  CodePoints points;
  for (int32_t i = 0; i < options; ++i) {
    const int32_t u = p.option_code_index[i], k = p.option_kind[i];
    if (u >= shortlist || k > 5) continue;
    const std::string_view code(p.shortlist_codes[u], strnlen(p.shortlist_codes[u], VEXO_KEYREC_CODE_BYTES));
    const double score = p.option_score[i];
    for (int32_t j = 0; j < VEXO_KEYREC_TEXTS_PER_CODE; ++j) {
      const char* raw = in.lists[VEXO_KEYREC_TEXTS_PER_CODE * u + j];
      if (raw == nullptr || *raw == '\0') continue;
      const std::string_view text(raw);
      if (!decodeLenientUtf8(text, &points) || !textReadsAsCode(context, points, code, frame.alternative)) continue;
      const double charAverage = textCharScore(context, points) / static_cast<double>(points.size() + 1);
      double preScore = score + kKindBonus[k] + 3.0 * charAverage - 2.0 * j;
      if (k == 1 || k == 2)
        preScore += 2.5 * (static_cast<double>(code.size()) - static_cast<double>(frame.typed.size()));
      auto found = std::find_if(entries.begin(), entries.end(), [&](const TextEntry& e) { return e.text == text; });
      if (found == entries.end()) {
        TextEntry e;
        e.text = std::string(text);
        e.points = points;
        e.charAverage = charAverage;
        const auto at = std::find(candidates.begin(), candidates.end(), text);
        e.candidateIndex = at == candidates.end() ? kAbsentCandidate : static_cast<int32_t>(at - candidates.begin());
        e.codes.emplace_back(code);
        found = entries.insert(entries.end(), std::move(e));
      } else {
        if (std::find(found->codes.begin(), found->codes.end(), code) == found->codes.end())
          found->codes.emplace_back(code);
        if (!(preScore > found->preScore)) continue;
      }
      found->code = std::string(code);
      found->optionScore = score;
      found->kind = k;
      found->edits = p.option_edits[i];
      found->syllables = p.option_syllables[i];
      found->listPosition = j;
      found->shortlistIndex = u;
      found->subType = p.option_sub_type[i];
      found->preScore = preScore;
    }
  }
  return entries;
}

// Step 9: the sequences the teacher scores, in order; -1 stands for the
// current text. Entries too long for the teacher get their defaults here.
std::vector<int32_t> sequenceOwners(const ChoiceFrame& frame, std::vector<TextEntry>* entries) {
  std::vector<int32_t> owners;
  if (frame.currentCjk && !frame.current.empty() && frame.current.size() <= VEXO_KEYREC_MAX_SEQUENCE_LENGTH)
    owners.push_back(-1);
  for (size_t i = 0; i < entries->size(); ++i) {
    TextEntry& e = (*entries)[i];
    if (!e.points.empty() && e.points.size() <= VEXO_KEYREC_MAX_SEQUENCE_LENGTH)
      owners.push_back(static_cast<int32_t>(i));
    else
      e.stats = defaultStats(-12.0f, -16.0f, e.points.size());
  }
  return owners;
}

const CodePoints& sequenceOf(const ChoiceFrame& frame, const std::vector<TextEntry>& entries, int32_t owner) {
  return owner < 0 ? frame.current : entries[static_cast<size_t>(owner)].points;
}

void fillRequest(const ChoiceFrame& frame, const std::vector<TextEntry>& entries, const std::vector<int32_t>& owners,
                 VexoTeacherRequest* request) {
  request->count = static_cast<uint32_t>(owners.size());
  for (size_t s = 0; s < owners.size(); ++s) {
    const CodePoints& seq = sequenceOf(frame, entries, owners[s]);
    request->len[s] = static_cast<uint32_t>(seq.size());
    for (size_t t = 0; t < seq.size(); ++t) request->ids[s][t] = static_cast<int32_t>(seq[t]);
  }
}

void assignStats(ChoiceFrame* frame, std::vector<TextEntry>* entries, const std::vector<int32_t>& owners,
                 const VexoContextTeacherStats* stats, const int32_t* unknownCounts) {
  for (size_t s = 0; s < owners.size(); ++s) {
    if (owners[s] < 0) {
      frame->contextStats = stats[s];
    } else {
      TextEntry& e = (*entries)[static_cast<size_t>(owners[s])];
      e.stats = stats[s];
      e.unknownTokens = unknownCounts[s];
    }
  }
}

// The plain call's own teacher: code points map to token ids (unknown ones
// to 1), scored after the token that opens a context.
bool scoreWithOwnTeacher(VexoKeyRecoveryContext& context, ChoiceFrame* frame, std::vector<TextEntry>* entries,
                         const std::vector<int32_t>& owners) {
  if (owners.empty()) return true;
  constexpr int32_t kUnknownToken = 1, kContextToken = 2;
  constexpr size_t stride = VEXO_KEYREC_MAX_SEQUENCE_LENGTH;
  std::vector<int32_t> ids(owners.size() * stride, 0), lengths(owners.size(), 0), unknown(owners.size(), 0);
  for (size_t s = 0; s < owners.size(); ++s) {
    const CodePoints& seq = sequenceOf(*frame, *entries, owners[s]);
    lengths[s] = static_cast<int32_t>(seq.size());
    for (size_t t = 0; t < seq.size(); ++t) {
      const auto it = context.tokenIds.find(seq[t]);
      if (it == context.tokenIds.end()) ++unknown[s];
      ids[s * stride + t] = it == context.tokenIds.end() ? kUnknownToken : it->second;
    }
  }
  std::vector<VexoContextTeacherStats> stats(owners.size());
  const int32_t opener = kContextToken;
  if (vexo_lm_score_candidates(context.teacher, &opener, 1, ids.data(), lengths.data(), owners.size(), stride,
                               stats.data()) != 1)
    return false;
  assignStats(frame, entries, owners, stats.data(), unknown.data());
  return true;
}

bool decide(const ChoiceFrame& frame, const std::vector<TextEntry>& ranked) {
  const TraceSink* sink = traceSink.load(std::memory_order_acquire);
  ChoiceTrace trace;
  if (sink != nullptr) {
    trace.typed = frame.typed;
    trace.currentText = frame.currentText;
    trace.alternative = frame.alternative;
    trace.ranked = ranked;
  }
  bool accept = false;
  if (ranked[0].text == frame.currentText) {
    trace.bestIsCurrent = true;
  } else {
    float features[kDecisionFeatures];
    decisionFeatures(frame, ranked, features);
    const float p = scoreDecisionFeatures(kDecisionModel, features);
    accept = p > kAcceptThresholds[thresholdIndex(frame)];
    if (sink != nullptr) {
      std::copy(features, features + kDecisionFeatures, trace.decision);
      trace.thresholdIndex = thresholdIndex(frame);
      trace.score = p;
    }
  }
  if (sink != nullptr) {
    trace.accept = accept;
    sink->sink(trace, sink->arg);
  }
  return accept;
}

int32_t chooseCore(const Inputs& in, const PhaseInput& phase) {
  // Step 1: required pointers, then clean records.
  if (in.context == nullptr || in.code == nullptr || in.proposals == nullptr || in.currentText == nullptr ||
      in.lists == nullptr || in.choice == nullptr)
    return 0;
  std::memset(in.choice, 0, sizeof *in.choice);
  if (phase.request != nullptr) std::memset(phase.request, 0, sizeof *phase.request);

  // Step 2: nothing to choose from.
  const int32_t early = phase.request != nullptr ? 2 : 1;
  const VexoKeyRecoveryProposals& p = *in.proposals;
  if (p.shortlist_count < 1 || p.option_count < 1) return early;
  ChoiceFrame frame;
  frame.typed = std::string_view(in.code, strnlen(in.code, VEXO_KEYREC_MAX_CODE_LETTERS + 1));
  if (frame.typed.size() < kMinTypedLetters || frame.typed.size() > VEXO_KEYREC_MAX_CODE_LETTERS) return early;
  frame.alternative = in.alternative != 0;
  frame.literalScore = p.literal_score;
  frame.literalReachable = p.literal_score > kLiteralReachable;

  // Step 3: the current text.
  frame.currentText = std::string_view(in.currentText);
  if (!decodeLenientUtf8(frame.currentText, &frame.current)) frame.current.clear();
  if (!frame.current.empty()) {
    frame.currentCjk = allCjk(frame.current);
    if (textSpellsCode(*in.context, frame.current, frame.typed, frame.alternative)) return early;
    frame.readable = textReadable(*in.context, frame.current, frame.typed, frame.alternative);
    frame.readableInitials = textReadableWithInitials(*in.context, frame.current, frame.typed, frame.alternative);
  }

  // Step 4: the candidate list.
  std::vector<std::string_view> candidates;
  if (in.candidates != nullptr && in.candidateCount >= 1) {
    for (int32_t i = 0; i < in.candidateCount; ++i)
      if (in.candidates[i] != nullptr && in.candidates[i][0] != '\0') candidates.emplace_back(in.candidates[i]);
  } else if (!frame.currentText.empty()) {
    candidates.push_back(frame.currentText);
  }

  // Steps 5 and 6: the entries, best pre-score first.
  std::vector<TextEntry> entries = collectEntries(in, frame, candidates);
  if (entries.empty()) return early;
  std::stable_sort(entries.begin(), entries.end(), entryBefore);
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);

  // Steps 7 and 8: the literal is good enough, or nobody can score.
  if (frame.literalReachable && frame.readable && p.peak_minus_lit < kEarlyExitMargin) {
    writeChoice(entries, false, in.choice);
    return early;
  }
  if (phase.phase == Phase::Plain && in.context->teacher == nullptr) {
    writeChoice(entries, false, in.choice);
    return 1;
  }

  // Step 9: the teacher's statistics.
  frame.contextStats = defaultStats(-11.0f, -15.0f, frame.current.size());
  const std::vector<int32_t> owners = sequenceOwners(frame, &entries);
  switch (phase.phase) {
    case Phase::Request:
      fillRequest(frame, entries, owners, phase.request);
      return 1;
    case Phase::Statistics:
      if (phase.stats == nullptr || phase.unknownCounts == nullptr || phase.statsCount < 0 ||
          static_cast<size_t>(phase.statsCount) != owners.size()) {
        writeChoice(entries, false, in.choice);
        return 1;
      }
      assignStats(&frame, &entries, owners, phase.stats, phase.unknownCounts);
      break;
    case Phase::Plain:
      if (!scoreWithOwnTeacher(*in.context, &frame, &entries, owners)) {
        writeChoice(entries, false, in.choice);
        return 1;
      }
      break;
  }

  // Steps 10 to 13: rank, decide, answer.
  const double currentScore = frame.currentCjk ? textCharScore(*in.context, frame.current) : kUncheckedCharScore;
  frame.currentCharAverage = currentScore / static_cast<double>(frame.current.size() + 1);
  scoreEntries(frame, &entries);
  std::stable_sort(entries.begin(), entries.end(), entryRankBefore);
  writeChoice(entries, decide(frame, entries), in.choice);
  return 1;
}

}  // namespace

void setChoiceTraceSink(ChoiceTraceSink sink, void* arg) {
  static TraceSink stored;
  traceSink.store(nullptr, std::memory_order_release);
  if (sink == nullptr) return;
  stored = {sink, arg};
  traceSink.store(&stored, std::memory_order_release);
}

}  // namespace vexo::keyrec

using vexo::keyrec::Inputs;
using vexo::keyrec::Phase;
using vexo::keyrec::PhaseInput;

extern "C" int32_t vexo_keyrec_choose(VexoKeyRecoveryContext* context, const char* code, int32_t alternative_layout,
                                      const VexoKeyRecoveryProposals* proposals, const char* current_text,
                                      const char* const* lists, const char* const* candidates, int32_t candidate_count,
                                      VexoKeyRecoveryChoice* choice, VexoTeacherRequest* request) {
  if (request == nullptr) return 0;
  const Inputs in{context, code,       alternative_layout, proposals, current_text,
                  lists,   candidates, candidate_count,    choice};
  PhaseInput phase{Phase::Request};
  phase.request = request;
  return vexo::keyrec::chooseCore(in, phase);
}

extern "C" int32_t vexo_keyrec_choose_with_stats(VexoKeyRecoveryContext* context, const char* code,
                                                 int32_t alternative_layout, const VexoKeyRecoveryProposals* proposals,
                                                 const char* current_text, const char* const* lists,
                                                 const char* const* candidates, int32_t candidate_count,
                                                 VexoKeyRecoveryChoice* choice, const VexoContextTeacherStats* stats,
                                                 const int32_t* unknown_counts, int32_t stats_count) {
  const Inputs in{context, code,       alternative_layout, proposals, current_text,
                  lists,   candidates, candidate_count,    choice};
  PhaseInput phase{Phase::Statistics};
  phase.stats = stats;
  phase.unknownCounts = unknown_counts;
  phase.statsCount = stats_count;
  return vexo::keyrec::chooseCore(in, phase);
}

extern "C" int32_t vexo_keyrec_choose_plain(VexoKeyRecoveryContext* context, const char* code,
                                            int32_t alternative_layout, const VexoKeyRecoveryProposals* proposals,
                                            const char* current_text, const char* const* lists,
                                            const char* const* candidates, int32_t candidate_count,
                                            VexoKeyRecoveryChoice* choice) {
  const Inputs in{context, code,       alternative_layout, proposals, current_text,
                  lists,   candidates, candidate_count,    choice};
  return vexo::keyrec::chooseCore(in, PhaseInput{Phase::Plain});
}

#include "models/ChineseKeyRecovery.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "models/ChineseText.h"
#include "support/Text.h"

namespace fs = std::filesystem;

namespace vexo {

namespace {

// Counts in native records come from outside this file: never index past
// their slots.
template <class T>
std::size_t clampedCount(T count, std::size_t slots) {
  if (count < 1) return 0;
  return std::min(static_cast<std::size_t>(count), slots);
}

// Everything both chooser phases read, as C strings. The pointers borrow
// from the offer's arguments, which outlive both calls.
struct ChooserInput {
  std::string code;
  std::string current;
  VexoKeyRecoveryProposals proposals;
  // Three entries per proposal code, then the candidates.
  std::vector<const char*> table;
  int32_t candidateCount = 0;

  ChooserInput(std::string_view typed, std::string_view currentText, const ChineseKeyRecovery::Proposals& from,
               const ChineseKeyRecovery::Lists& lists, const std::vector<std::string>& candidates)
      : code(typed), current(currentText), proposals(from.rawStruct) {
    // The chooser reads three texts for each code the record counts: it
    // must not count more codes than the table holds.
    const std::size_t codes = std::min(clampedCount(proposals.shortlist_count, VEXO_KEYREC_MAX_SHORTLIST),
                                       from.codes.size());
    proposals.shortlist_count = static_cast<int32_t>(codes);
    for (std::size_t i = 0; i < codes; ++i) {
      for (std::size_t j = 0; j < VEXO_KEYREC_TEXTS_PER_CODE; ++j) {
        const bool present = lists[i] && j < lists[i]->size();
        table.push_back(present ? (*lists[i])[j].c_str() : nullptr);
      }
    }
    const std::size_t shown = std::min(candidates.size(), ChineseKeyRecovery::kMaxCandidates);
    for (std::size_t i = 0; i < shown; ++i) table.push_back(candidates[i].c_str());
    candidateCount = static_cast<int32_t>(shown);
  }

  const char* const* candidates() const {
    return candidateCount > 0 ? table.data() + (table.size() - static_cast<std::size_t>(candidateCount)) : nullptr;
  }
};

struct FirstPhase {
  int32_t result;
  VexoKeyRecoveryChoice choice;
  VexoTeacherRequest request;
};

}  // namespace

ChineseKeyRecovery::ChineseKeyRecovery(NativeContextualTeacher& teacher, std::optional<fs::path> explicitFolder)
    : ChineseKeyRecovery(
          [&teacher](const std::vector<std::u32string>& sequences, std::stop_token stop) {
            // A teacher dropped while the offer waited stays dropped.
            return teacher.sequenceStats(sequences, std::move(stop), /*loadIfNeeded=*/false);
          },
          std::move(explicitFolder)) {}

ChineseKeyRecovery::ChineseKeyRecovery(StatsSource stats, std::optional<fs::path> explicitFolder)
    : explicitFolder_(std::move(explicitFolder)), stats_(std::move(stats)), queue_(kQueueName) {}

ChineseKeyRecovery& ChineseKeyRecovery::shared() {
  static ChineseKeyRecovery* instance = new ChineseKeyRecovery(NativeContextualTeacher::shared());  // lives for the process
  return *instance;
}

// Every model of the service loads from one folder.
fs::path ChineseKeyRecovery::defaultFolder() { return NativeContextualTeacher::defaultFolder(); }

VexoKeyRecoveryContext* ChineseKeyRecovery::loadOnQueue() {
  if (!attemptedLoad_) {
    attemptedLoad_ = true;
    try {
      const fs::path folder = explicitFolder_ ? *explicitFolder_ : defaultFolder();
      const fs::path phonetic = folder / kPhoneticFile, characters = folder / kCharactersFile;
      std::error_code error;
      if (!fs::exists(phonetic, error)) {
        lastLoadFailure_ = kPhoneticFile;
      } else if (!fs::exists(characters, error)) {
        lastLoadFailure_ = kCharactersFile;
      } else {
        handle_.reset(vexo_keyrec_create(phonetic.c_str(), characters.c_str()));
        lastLoadFailure_ = handle_ ? "" : std::string(kPhoneticFile) + ", " + kCharactersFile;
      }
    } catch (const std::bad_alloc&) {
      // Out of memory counts as a file that would not load.
      handle_.reset();
      lastLoadFailure_ = kPhoneticFile;
    }
  }
  return handle_.get();
}

bool ChineseKeyRecovery::loadHandle() {
  return queue_.sync([this] { return loadOnQueue() != nullptr; });
}

void ChineseKeyRecovery::unloadHandle() {
  queue_.sync([this] {
    handle_.reset();
    attemptedLoad_ = false;
    lastLoadFailure_.clear();
  });
}

std::string ChineseKeyRecovery::lastLoadFailure() const {
  return queue_.sync([this] { return lastLoadFailure_; });
}

std::optional<ChineseKeyRecovery::Proposals> ChineseKeyRecovery::proposals(std::string_view code, bool xiaohe,
                                                                           std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  if (code.size() < kMinCodeBytes || code.size() > kMaxCodeBytes || containsNonLowercaseLetter(code))
    return std::nullopt;
  const std::string typed(code);
  return queue_.sync([&]() -> std::optional<Proposals> {
    VexoKeyRecoveryContext* context = loadOnQueue();
    if (context == nullptr) return std::nullopt;
    Proposals result{};
    if (vexo_keyrec_propose(context, typed.c_str(), xiaohe ? 1 : 0, &result.rawStruct) != 1) return std::nullopt;
    const std::size_t count = clampedCount(result.rawStruct.shortlist_count, VEXO_KEYREC_MAX_SHORTLIST);
    for (std::size_t i = 0; i < count; ++i) {
      const char* slot = result.rawStruct.shortlist_codes[i];
      result.codes.push_back(text::repairUtf8(std::string_view(slot, strnlen(slot, VEXO_KEYREC_CODE_BYTES))));
    }
    return result;
  });
}

std::optional<ChineseKeyRecovery::Offers> ChineseKeyRecovery::offer(std::string_view code, bool xiaohe,
                                                                    const Proposals& proposals,
                                                                    std::string_view current, const Lists& lists,
                                                                    const std::vector<std::string>& candidates,
                                                                    std::stop_token stop) {
  if (stop.stop_requested() || proposals.codes.empty() || lists.size() != proposals.codes.size())
    return std::nullopt;
  const ChooserInput in(code, current, proposals, lists, candidates);
  const int32_t layout = xiaohe ? 1 : 0;

  const std::optional<FirstPhase> first = queue_.sync([&]() -> std::optional<FirstPhase> {
    VexoKeyRecoveryContext* context = loadOnQueue();
    if (context == nullptr) return std::nullopt;
    FirstPhase phase{};
    phase.result = vexo_keyrec_choose(context, in.code.c_str(), layout, &in.proposals, in.current.c_str(),
                                      in.table.data(), in.candidates(), in.candidateCount, &phase.choice,
                                      &phase.request);
    return phase;
  });
  if (!first || first->result == 0) return std::nullopt;
  if (first->result == 2) return makeOffers(first->choice, proposals, lists);

  // The queue is free while the teacher scores.
  const auto stats = stats_ ? stats_(teacherSequences(first->request), stop) : std::nullopt;
  if (stop.stop_requested()) return std::nullopt;

  std::vector<VexoContextTeacherStats> values;
  std::vector<int32_t> unknown;
  if (stats) {
    for (const NativeContextualTeacher::SequenceStats& entry : *stats) {
      values.push_back(entry.stats);
      unknown.push_back(entry.unkCount);
    }
  }
  const int32_t statsCount = stats ? static_cast<int32_t>(values.size()) : -1;
  const bool withArrays = statsCount >= 1;

  const std::optional<VexoKeyRecoveryChoice> second = queue_.sync([&]() -> std::optional<VexoKeyRecoveryChoice> {
    // Only a context still loaded: an unload meanwhile means the feature
    // was turned off, and this request must not load it again.
    if (!handle_) return std::nullopt;
    VexoKeyRecoveryChoice choice{};
    const int32_t result = vexo_keyrec_choose_with_stats(
        handle_.get(), in.code.c_str(), layout, &in.proposals, in.current.c_str(), in.table.data(),
        in.candidates(), in.candidateCount, &choice, withArrays ? values.data() : nullptr,
        withArrays ? unknown.data() : nullptr, statsCount);
    if (result != 1) return std::nullopt;
    return choice;
  });
  if (!second) return std::nullopt;
  return makeOffers(*second, proposals, lists);
}

std::optional<ChineseKeyRecovery::Offers> ChineseKeyRecovery::makeOffers(const VexoKeyRecoveryChoice& choice,
                                                                         const Proposals& proposals,
                                                                         const Lists& lists) {
  const std::size_t picks = clampedCount(choice.pick_count, VEXO_KEYREC_MAX_PICKS);
  Offers offers;
  bool firstPickUsable = false;
  for (std::size_t k = 0; k < picks; ++k) {
    const std::size_t p = choice.pick_code_index[k], t = choice.pick_list_index[k];
    if (p >= proposals.codes.size() || p >= lists.size() || !lists[p] || t >= lists[p]->size()) continue;
    const std::string& title = (*lists[p])[t];
    if (title.empty()) continue;
    offers.all.push_back({title, proposals.codes[p], static_cast<int>(t)});
    if (k == 0) firstPickUsable = true;
  }
  if (offers.all.empty()) return std::nullopt;
  // Accepting replaces the current text by the chooser's first pick, never
  // by a later one that happened to survive.
  if (choice.accept != 0 && firstPickUsable) offers.main = offers.all.front();
  return offers;
}

std::vector<std::u32string> ChineseKeyRecovery::teacherSequences(const VexoTeacherRequest& request) {
  std::vector<std::u32string> sequences;
  const std::size_t count = clampedCount(request.count, VEXO_KEYREC_MAX_SEQUENCES);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = std::min<std::size_t>(request.len[i], VEXO_KEYREC_MAX_SEQUENCE_LENGTH);
    std::u32string sequence;
    for (std::size_t j = 0; j < length; ++j) sequence.push_back(static_cast<char32_t>(request.ids[i][j]));
    sequences.push_back(std::move(sequence));
  }
  return sequences;
}

}  // namespace vexo

// The teacher language model as the models service uses it: which of a
// page's same-length candidates reads best after the typed context, and
// how the model rates character sequences on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/SerialQueue.h"
#include "vexo_modelengine.h"

namespace vexo {

// Owns one loaded teacher model ("ContextTeacher.bin") and its vocabulary
// ("ContextTeacher.vocab.json") on a serial queue of its own: the native
// model keeps caches inside itself and must see one call at a time.
//
// Loading happens once: the first load(), scores() or sequenceStats() whose
// stop token is not stopped tries it, and a failed try is not repeated until
// drop(). Nothing is thrown for missing or broken files: every question then
// answers none, and lastLoadFailure() names the file at fault.
//
// Threads: every member may be called from any thread except the main
// thread; each blocks its caller while the queue runs the work. The
// destructor must not run on the queue. A stop token that is stopped on
// entry gets none (or, for load(), no load); one stopped while a score is
// computed ends that score early.
class NativeContextualTeacher {
 public:
  static constexpr const char* kQueueName = "com.vexoinput.companion.models.teacher";
  static constexpr const char* kVocabularyFile = "ContextTeacher.vocab.json";
  static constexpr const char* kModelFile = "ContextTeacher.bin";
  // The vocabulary we ship is exactly this long; any other file is not ours.
  static constexpr std::size_t kVocabularyBytes = 85613;
  static constexpr std::size_t kVocabularyTokens = 12288;
  // Token ids with a fixed role: a candidate slot's padding, a character
  // the vocabulary lacks, the start of every context.
  static constexpr int32_t kPadId = 0;
  static constexpr int32_t kUnknownId = 1;
  static constexpr int32_t kStartId = 2;
  // The most candidates or sequences scored in one native call (what the
  // older model format takes) and the longest of them.
  static constexpr std::size_t kMaxBatch = 8;
  static constexpr std::size_t kMaxCandidateScalars = 32;
  // How much better than the first candidate a later one must read, after
  // its page-position penalty, to be promoted.
  static constexpr double kPromotionMargin = 0.65;

  // A candidate on the input method's page: its 0-based position there and
  // its text.
  struct Offer {
    int nativeRank = 0;
    std::string title;
  };

  // The model's statistics of one sequence and how many of its scalars had
  // no id of their own.
  struct SequenceStats {
    VexoContextTeacherStats stats;
    int32_t unkCount = 0;
    // What a sequence of `length` scalars gets when the model does not
    // score it: low enough that callers never prefer it.
    static SequenceStats defaults(std::size_t length);
  };

  // Starts the queue; reads nothing yet.
  explicit NativeContextualTeacher(std::filesystem::path folder);
  ~NativeContextualTeacher();
  NativeContextualTeacher(const NativeContextualTeacher&) = delete;
  NativeContextualTeacher& operator=(const NativeContextualTeacher&) = delete;

  // The process's teacher on defaultFolder(), made on first use and never
  // destroyed.
  static NativeContextualTeacher& shared();
  // The bundle's "Models" folder.
  static std::filesystem::path defaultFolder();

  const std::filesystem::path& folder() const { return folder_; }

  // Loads the model unless `stop` is stopped or a load was already tried.
  void load(std::stop_token stop = {});

  // One mean token score per candidate after `context` (UTF-8; only its end
  // is read), or none: no model, 0 or more than kMaxBatch candidates, an
  // empty candidate or one longer than kMaxCandidateScalars, a failed or
  // stopped native call, a score that is not finite.
  std::optional<std::vector<float>> scores(std::string_view context,
                                           const std::vector<std::string>& candidates,
                                           std::stop_token stop = {});

  // The statistics of each sequence scored after an empty context, in
  // order; sequences the model cannot score (empty, longer than
  // kMaxCandidateScalars, or a failed call) get SequenceStats::defaults.
  // None when `stop` is stopped or no model is loaded. With `loadIfNeeded`
  // false it never starts a load, so a caller that waited between two steps
  // does not bring back a model that was dropped meanwhile.
  std::optional<std::vector<SequenceStats>> sequenceStats(const std::vector<std::u32string>& sequences,
                                                          std::stop_token stop = {},
                                                          bool loadIfNeeded = true);

  // The nativeRank of the offer to promote over the first, or none. Asks
  // the model only for 2..kMaxBatch offers whose first has nativeRank 0 and
  // 1..kMaxCandidateScalars scalars and whose later ones have nativeRank > 0
  // and as many scalars. A later offer's score is lowered by
  // kPromotionMargin * log1p(nativeRank); the best of them (the earliest on
  // ties) is promoted when it beats the first by at least kPromotionMargin.
  std::optional<int> bestIndex(std::string_view context, const std::vector<Offer>& offers,
                               std::stop_token stop = {});

  // Frees the model and forgets the load was tried (and why it failed), so
  // the next use loads again.
  void drop();

  bool isLoaded();
  // The file name ("ContextTeacher.vocab.json" or "ContextTeacher.bin") that
  // made the last load fail; empty while loaded or before any try.
  std::string lastLoadFailure() const;

 private:
  class State;

  // Queue only.
  void loadIfNotTried(const std::stop_token& stop);

  const std::filesystem::path folder_;
  // Queue only:
  std::unique_ptr<State> loaded_;
  bool attemptedLoad_ = false;
  std::string lastLoadFailure_;
  // Last, so that it stops (and finishes its work) before the state goes;
  // mutable because const readers reach the state through it too.
  mutable SerialQueue queue_;
};

}  // namespace vexo

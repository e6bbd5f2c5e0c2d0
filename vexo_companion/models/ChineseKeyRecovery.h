// Typo and abbreviation recovery for typed codes: turns a code into the key
// codes the user may have meant ("nihap" -> "nihao"), and, given the texts
// the input method produced for those codes, offers the corrected candidate
// the native chooser picks, with the teacher's statistics between its two
// phases.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/NativeContextualTeacher.h"
#include "support/SerialQueue.h"
#include "vexo_modelengine.h"

namespace vexo {

// Threads: every public member may be called from any thread but the
// recovery's own queue, and blocks its caller. The native context lives on
// that queue alone (the engine takes no locks); an offer gives the queue up
// while the teacher scores, so other calls, unloadHandle() included, may run
// in between.
class ChineseKeyRecovery {
 public:
  static constexpr const char* kQueueName = "com.vexoinput.companion.models.keyrec";
  static constexpr const char* kPhoneticFile = "phonetic.bin";
  static constexpr const char* kCharactersFile = "characters.bin";
  // Typed codes outside these byte lengths get no proposals.
  static constexpr std::size_t kMinCodeBytes = 3;
  static constexpr std::size_t kMaxCodeBytes = 64;
  // The chooser reads at most this many candidates of the page.
  static constexpr std::size_t kMaxCandidates = 8;

  struct Proposals {
    VexoKeyRecoveryProposals rawStruct;  // as the engine filled it; handed back to the chooser
    std::vector<std::string> codes;      // the shortlisted codes, best first
  };
  struct Offer {
    std::string title;  // the candidate text offered
    std::string code;   // the proposal code that produces it
    int previewRank;    // the text's index among the input method's texts for the code
    bool operator==(const Offer&) const = default;
  };
  struct Offers {
    std::optional<Offer> main;  // the text to put in place of the current one
    std::vector<Offer> all;     // main first when present
    bool operator==(const Offers&) const = default;
  };
  // Per proposal code, in the order of Proposals::codes: the texts the input
  // method produced for it, or nothing.
  using Lists = std::vector<std::optional<std::vector<std::string>>>;
  // Scores the chooser's sequences between the phases: one entry per
  // sequence in order, or nothing. Runs on the offer's calling thread.
  using StatsSource = std::function<std::optional<std::vector<NativeContextualTeacher::SequenceStats>>(
      const std::vector<std::u32string>&, std::stop_token)>;

  // Nothing is loaded until first use. `explicitFolder` replaces
  // defaultFolder(). The teacher must outlive the recovery; it is asked
  // only while its model is loaded (an offer never loads it).
  explicit ChineseKeyRecovery(NativeContextualTeacher& teacher,
                              std::optional<std::filesystem::path> explicitFolder = {});
  // The same with any source of sequence statistics.
  explicit ChineseKeyRecovery(StatsSource stats, std::optional<std::filesystem::path> explicitFolder = {});
  ChineseKeyRecovery(const ChineseKeyRecovery&) = delete;
  ChineseKeyRecovery& operator=(const ChineseKeyRecovery&) = delete;

  // The process-wide instance: the shared teacher, the default folder.
  static ChineseKeyRecovery& shared();
  // The bundle's "Models" folder.
  static std::filesystem::path defaultFolder();

  // Loads the context from "phonetic.bin" and "characters.bin" unless a load
  // was tried since creation or the last unloadHandle(); a failed load is not
  // retried before then. True when a context is loaded after the call.
  bool loadHandle();
  // Destroys the context; the next use loads the files again.
  void unloadHandle();
  // Why the last load failed: the missing file's name, or both names when
  // the engine refused the pair (it does not say which file). Empty while
  // loaded, before any load and after unloadHandle().
  std::string lastLoadFailure() const;

  // The codes the user may have meant by `code` (3..64 bytes, all "a".."z";
  // Xiaohe double pinyin when `xiaohe`), possibly none. Nothing when stopped,
  // for any other code, without a context or when the engine fails.
  std::optional<Proposals> proposals(std::string_view code, bool xiaohe, std::stop_token stop = {});

  // The chooser's offers for `code` with its proposals, the current first
  // candidate text, the texts per proposal code (`lists`, one entry per code;
  // the first three of each are read) and the page's candidates (the first
  // eight are read). Nothing when stopped, when there are no codes, when
  // `lists` does not match the codes, without a context (it is loaded for
  // the first phase but never again after the teacher: a context dropped
  // meanwhile means no offer), when the engine fails or nothing usable was
  // picked. Without statistics the chooser still answers, never accepting.
  std::optional<Offers> offer(std::string_view code, bool xiaohe, const Proposals& proposals,
                              std::string_view current, const Lists& lists,
                              const std::vector<std::string>& candidates, std::stop_token stop = {});

  // The offers a choice names: each pick whose code and text exist in
  // `proposals` and `lists` and whose text is not empty, in pick order.
  // The main offer is pick 0's, and only when the choice accepts and pick 0
  // itself is usable. Nothing when no pick is usable.
  static std::optional<Offers> makeOffers(const VexoKeyRecoveryChoice& choice, const Proposals& proposals,
                                          const Lists& lists);

  // The sequences a first phase asks to have scored (counts and lengths
  // limited to the record's slots).
  static std::vector<std::u32string> teacherSequences(const VexoTeacherRequest& request);

 private:
  struct ContextDeleter {
    void operator()(VexoKeyRecoveryContext* context) const { vexo_keyrec_destroy(context); }
  };
  using ContextPtr = std::unique_ptr<VexoKeyRecoveryContext, ContextDeleter>;

  // Queue only.
  VexoKeyRecoveryContext* loadOnQueue();

  const std::optional<std::filesystem::path> explicitFolder_;
  const StatsSource stats_;
  // Queue only:
  ContextPtr handle_;
  bool attemptedLoad_ = false;
  std::string lastLoadFailure_;
  // Declared last so that it stops first: its thread is gone before the
  // context is destroyed.
  mutable SerialQueue queue_;
};

}  // namespace vexo

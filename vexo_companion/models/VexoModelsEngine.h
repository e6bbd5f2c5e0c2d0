// The answers to the input method's models requests: typo proposals ("P")
// and the evaluation of one candidate page ("E": exact positions, a decoded
// sentence, typo offers and the teacher's promotion), from the models the
// two feature switches keep loaded.
//
// Request lines (fields split on TAB, empty fields kept):
//   P <TAB> xiaohe <TAB> code
//   E <TAB> xiaohe <TAB> code <TAB> context <TAB> candidates [<TAB> lists [<TAB> flags]]
// where xiaohe is exactly "1" for Xiaohe double pinyin; candidates are
// joined by US (U+001F); lists are items joined by US, each a proposal code
// then RS (U+001E) and a text, repeated; flags hold one character per
// candidate. Replies: "OK" [<TAB> code]... for P; for E seven fields
// "OK", the promoted 1-based position ("0" for none), the main offer's
// title and code, the other offers (title RS code, joined by US), the exact
// positions (joined by ","), the decoded sentence. Any other line: "OK".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/ChineseKeyRecovery.h"
#include "models/ExactSentenceDecoder.h"
#include "models/ModelsLineHandler.h"
#include "models/NativeContextualTeacher.h"
#include "support/SerialQueue.h"

namespace vexo {

// Every request, configuration and unloading runs on the engine's own
// serial queue, in the order they were handed in; the teacher and the key
// recovery run on their own queues, and the engine waits for them. So a
// configuration never overtakes an earlier unloading, and a request never
// sees a model appear or vanish half-way. All members are thread-safe;
// the blocking ones must not be called from the main thread.
class VexoModelsEngine final : public ModelsLineHandler {
 public:
  // What the engine works with; tests give their own.
  struct Models {
    NativeContextualTeacher* teacher = nullptr;  // null: NativeContextualTeacher::shared()
    ChineseKeyRecovery* recovery = nullptr;      // null: ChineseKeyRecovery::shared()
    // Where the sentence decoder's files are; empty: Bundle::main()'s "Models".
    std::filesystem::path folder;
    // Opens the sentence decoder as ExactSentenceDecoder::create does (and
    // may throw as it does); empty: that function.
    std::function<std::unique_ptr<ExactSentenceDecoder>(const std::filesystem::path& folder, std::string* failure)>
        openDecoder = {};
  };

  static constexpr std::size_t kMaxCachedProposals = 32;

  VexoModelsEngine();
  explicit VexoModelsEngine(Models models);
  // Runs what is queued, then stops the queue.
  ~VexoModelsEngine() override;

  // The process's engine, made on first use.
  static std::shared_ptr<VexoModelsEngine> shared();

  // Queues the line and returns; the reply is sent from the engine's queue.
  // A line whose client has gone by the time its turn comes is skipped.
  void handle(std::string line, std::stop_token clientGone, Reply reply) override;

  // The reply to one request line (without LF), waiting for it. Never fails.
  std::string answer(std::string_view line, std::stop_token stop = {});

  // Applies the two switches, loading the models they need and dropping the
  // others. A stop request skips the loads still to come; the switches, the
  // cache clearing and the dropping take effect regardless. A model that
  // cannot load, for want of memory too, is left out and named by
  // missingModels(); what loaded keeps serving.
  void configure(bool contextReranking, bool typoRecovery, std::stop_token stop = {});
  // Drops every model and cache; both switches off.
  void unload();

  // A model file a switched-on feature lacks (missing or unloadable).
  struct MissingModel {
    enum class Feature { contextReranking, typoRecovery, sentenceDecoder };
    Feature feature;
    std::string file;
    // False when the decoder's network file is not in the models folder at
    // all: this build ships no trained decoder, which is no broken
    // installation.
    bool shipped = true;
    friend bool operator==(const MissingModel&, const MissingModel&) = default;
  };
  // As of the last configuration: for each feature that is on, the files
  // that kept its models from loading. Typo recovery needs the teacher too
  // (its main offer rests on the teacher's statistics); the sentence
  // decoder serves both switches. Empty when everything needed is loaded.
  std::vector<MissingModel> missingModels();

  // An offer's title or code as the reply writes it: every TAB, LF, CR,
  // RS and US deleted, since they separate the reply's fields and items.
  static std::string cleanedOfferText(std::string_view text);

  // The candidates the teacher may compare: the first one (1..32 scalars,
  // with a Chinese scalar) and up to 7 later ones of the same scalar count
  // with a Chinese scalar, each text once; nativeRank is the page index.
  static std::vector<NativeContextualTeacher::Offer> sameLengthChineseOffers(
      const std::vector<std::string>& candidates);

 private:
  struct ProposalKey {
    bool xiaohe;
    std::string raw;
    friend auto operator<=>(const ProposalKey&, const ProposalKey&) = default;
  };

  std::string answerOnQueue(std::string_view line, std::stop_token stop);
  std::string proposalsReply(const std::vector<std::string_view>& fields, std::stop_token stop);
  std::string evaluateReply(const std::vector<std::string_view>& fields, std::stop_token stop);
  std::optional<ChineseKeyRecovery::Proposals> proposals(std::string_view code, bool xiaohe,
                                                         std::stop_token stop);
  void clearProposals();
  void dropDecoder();

  NativeContextualTeacher& teacher_;
  ChineseKeyRecovery& recovery_;
  const std::filesystem::path folder_;
  const std::function<std::unique_ptr<ExactSentenceDecoder>(const std::filesystem::path&, std::string*)>
      openDecoder_;

  // Queue only:
  std::unique_ptr<ExactSentenceDecoder> decoder_;
  std::string decoderFailure_;
  bool contextReranking_ = false;
  bool typoRecovery_ = false;
  std::map<ProposalKey, ChineseKeyRecovery::Proposals> proposalCache_;
  std::vector<ProposalKey> proposalOrder_;  // oldest first

  SerialQueue queue_{"com.vexoinput.companion.models.engine"};  // last: stops before the fields go
};

}  // namespace vexo

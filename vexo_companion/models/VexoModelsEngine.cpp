#include "models/VexoModelsEngine.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <set>
#include <utility>

#include "models/ChineseText.h"
#include "vexo_modelengine.h"

namespace vexo {
namespace {

constexpr char kTab = '\t';
constexpr char kUnitSeparator = '\x1f';
constexpr char kRecordSeparator = '\x1e';
// The reply to an "E" line too short to evaluate: five fields, the last
// three empty.
constexpr std::string_view kShortEvaluateReply = "OK\t0\t\t\t";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The typo lists of an "E" line: proposal code -> the texts the input
// method gave for it. A later item for the same code replaces an earlier.
std::map<std::string, std::vector<std::string>, std::less<>> parseLists(std::string_view text) {
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  for (std::string_view item : split(text, kUnitSeparator)) {
    if (item.empty()) continue;
    const std::vector<std::string_view> parts = split(item, kRecordSeparator);
    if (parts.front().empty()) continue;
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (!parts[i].empty()) texts.emplace_back(parts[i]);
    }
    lists.insert_or_assign(std::string(parts.front()), std::move(texts));
  }
  return lists;
}

}  // namespace

// Offer texts travel inside the reply's fields and lists: no separator of
// either may survive in them.
std::string VexoModelsEngine::cleanedOfferText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != kTab && c != '\n' && c != '\r' && c != kRecordSeparator && c != kUnitSeparator) {
      out.push_back(c);
    }
  }
  return out;
}

VexoModelsEngine::VexoModelsEngine() : VexoModelsEngine(Models{}) {}

VexoModelsEngine::VexoModelsEngine(Models models)
    : teacher_(models.teacher != nullptr ? *models.teacher : NativeContextualTeacher::shared()),
      recovery_(models.recovery != nullptr ? *models.recovery : ChineseKeyRecovery::shared()),
      folder_(models.folder.empty() ? NativeContextualTeacher::defaultFolder() : models.folder),
      openDecoder_(models.openDecoder ? std::move(models.openDecoder) : &ExactSentenceDecoder::create) {}

VexoModelsEngine::~VexoModelsEngine() = default;

std::shared_ptr<VexoModelsEngine> VexoModelsEngine::shared() {
  static std::shared_ptr<VexoModelsEngine> instance = std::make_shared<VexoModelsEngine>();
  return instance;
}

void VexoModelsEngine::handle(std::string line, std::stop_token clientGone, Reply reply) {
  queue_.post([this, line = std::move(line), clientGone, reply = std::move(reply)] {
    // Its reply would reach nobody.
    if (clientGone.stop_requested()) return;
    std::string answer = answerOnQueue(line, clientGone);
    try {
      reply(std::move(answer));
    } catch (const std::exception&) {
      // Out of memory on the way back: this request goes unanswered and
      // its client gives up at its deadline, but the engine's queue, and
      // every other client, go on.
    }
  });
}

std::string VexoModelsEngine::answer(std::string_view line, std::stop_token stop) {
  return queue_.sync([&] { return answerOnQueue(line, stop); });
}

std::string VexoModelsEngine::answerOnQueue(std::string_view line, std::stop_token stop) {
  try {
    const std::vector<std::string_view> fields = split(line, kTab);
    if (fields.front() == "P") return proposalsReply(fields, stop);
    if (fields.front() == "E") return evaluateReply(fields, stop);
  } catch (const std::exception&) {
    // Out of memory, say: the filter carries on without the models' help.
    // Both answers fit a string's own buffer: making them allocates nothing.
    if (line == "E" || line.starts_with("E\t")) return std::string(kShortEvaluateReply);
  }
  return "OK";
}

std::string VexoModelsEngine::proposalsReply(const std::vector<std::string_view>& fields,
                                             std::stop_token stop) {
  if (!typoRecovery_ || fields.size() < 3) return "OK";
  const std::optional<ChineseKeyRecovery::Proposals> found =
      proposals(fields[2], fields[1] == "1", stop);
  std::string reply = "OK";
  if (!found) return reply;
  for (const std::string& code : found->codes) {
    reply += kTab;
    reply += code;
  }
  return reply;
}

std::string VexoModelsEngine::evaluateReply(const std::vector<std::string_view>& fields,
                                            std::stop_token stop) {
  if (fields.size() < 5) return std::string(kShortEvaluateReply);
  const bool xiaohe = fields[1] == "1";
  const std::string_view code = fields[2];
  const std::string_view context = fields[3];
  std::vector<std::string> candidates;
  if (!fields[4].empty()) {
    for (std::string_view candidate : split(fields[4], kUnitSeparator)) {
      candidates.emplace_back(candidate);
    }
  }
  const std::string_view listsText = fields.size() >= 6 ? fields[5] : std::string_view();
  const std::string_view flags = fields.size() >= 7 ? fields[6] : std::string_view();

  ExactSentenceDecoder::Result exact;
  if (decoder_) exact = decoder_->decode(code, xiaohe, context, candidates, flags);

  std::string mainTitle, mainCode;
  std::vector<std::string> offerItems;
  if (typoRecovery_ && !listsText.empty()) {
    const std::optional<ChineseKeyRecovery::Proposals> found = proposals(code, xiaohe, stop);
    if (found && !found->codes.empty()) {
      const auto parsed = parseLists(listsText);
      ChineseKeyRecovery::Lists lists;
      for (const std::string& proposed : found->codes) {
        const auto entry = parsed.find(proposed);
        lists.push_back(entry == parsed.end() ? std::nullopt : std::optional(entry->second));
      }
      const std::string current = candidates.empty() ? std::string() : candidates.front();
      if (const std::optional<ChineseKeyRecovery::Offers> result =
              recovery_.offer(code, xiaohe, *found, current, lists, candidates, stop)) {
        auto rest = result->all.begin();
        if (result->main && rest != result->all.end()) {
          mainTitle = cleanedOfferText(result->main->title);
          mainCode = cleanedOfferText(result->main->code);
          ++rest;
        }
        for (; rest != result->all.end(); ++rest) {
          std::string title = cleanedOfferText(rest->title);
          if (title.empty()) continue;
          offerItems.push_back(std::move(title) + kRecordSeparator + cleanedOfferText(rest->code));
        }
      }
    }
  }

  int promote = 0;
  if (contextReranking_ && exact.positions.empty() && exact.sentence.empty() &&
      mainTitle.empty() && candidates.size() >= 2) {
    const std::string tail = trailingChineseContext(context, "");
    const std::vector<NativeContextualTeacher::Offer> offers = sameLengthChineseOffers(candidates);
    if (!tail.empty() && offers.size() >= 2) {
      const std::optional<int> best = teacher_.bestIndex(tail, offers, stop);
      if (best && *best > 0 && static_cast<std::size_t>(*best) < candidates.size()) {
        promote = *best + 1;
      }
    }
  }

  std::string reply = "OK";
  reply += kTab + std::to_string(promote);
  reply += kTab + mainTitle;
  reply += kTab + mainCode;
  reply += kTab;
  for (std::size_t i = 0; i < offerItems.size(); ++i) {
    if (i > 0) reply += kUnitSeparator;
    reply += offerItems[i];
  }
  reply += kTab;
  for (std::size_t i = 0; i < exact.positions.size(); ++i) {
    if (i > 0) reply += ',';
    reply += std::to_string(exact.positions[i]);
  }
  reply += kTab + exact.sentence;
  return reply;
}

std::optional<ChineseKeyRecovery::Proposals> VexoModelsEngine::proposals(std::string_view code,
                                                                         bool xiaohe,
                                                                         std::stop_token stop) {
  ProposalKey key{xiaohe, std::string(code)};
  if (const auto cached = proposalCache_.find(key); cached != proposalCache_.end()) {
    return cached->second;
  }
  std::optional<ChineseKeyRecovery::Proposals> found = recovery_.proposals(code, xiaohe, stop);
  if (!found) return std::nullopt;
  if (proposalCache_.size() >= kMaxCachedProposals && !proposalOrder_.empty()) {
    proposalCache_.erase(proposalOrder_.front());
    proposalOrder_.erase(proposalOrder_.begin());
  }
  proposalCache_.insert_or_assign(key, *found);
  proposalOrder_.push_back(std::move(key));
  return found;
}

void VexoModelsEngine::clearProposals() {
  proposalCache_.clear();
  proposalOrder_.clear();
}

void VexoModelsEngine::dropDecoder() {
  decoder_.reset();
  decoderFailure_.clear();
}

void VexoModelsEngine::configure(bool contextReranking, bool typoRecovery, std::stop_token stop) {
  queue_.sync([&] {
    contextReranking_ = contextReranking;
    typoRecovery_ = typoRecovery;
    if (!contextReranking && !typoRecovery) {
      dropDecoder();
    } else if (!decoder_ && !stop.stop_requested()) {
      try {
        decoder_ = openDecoder_(folder_, &decoderFailure_);
      } catch (const std::bad_alloc&) {
        // Out of memory counts as a file that would not load: the decoder
        // is missing (its failure names the file), the rest goes on.
        decoder_.reset();
        if (decoderFailure_.empty()) decoderFailure_ = ExactSentenceDecoder::kDecoderFileName;
      }
    }
    if (typoRecovery) {
      if (!stop.stop_requested()) recovery_.loadHandle();
      // The teacher's statistics serve the typo offers too.
      teacher_.load(stop);
      return;
    }
    clearProposals();
    recovery_.unloadHandle();
    if (contextReranking) {
      teacher_.load(stop);
    } else {
      teacher_.drop();
    }
    vexo_release_memory();
  });
}

void VexoModelsEngine::unload() {
  queue_.sync([&] {
    dropDecoder();
    contextReranking_ = false;
    typoRecovery_ = false;
    clearProposals();
    recovery_.unloadHandle();
    teacher_.drop();
    vexo_release_memory();
  });
}

std::vector<VexoModelsEngine::MissingModel> VexoModelsEngine::missingModels() {
  return queue_.sync([&] {
    using Feature = MissingModel::Feature;
    std::vector<MissingModel> missing;
    const std::string teacherFailure = teacher_.lastLoadFailure();
    if (contextReranking_ && !teacherFailure.empty()) {
      missing.push_back({Feature::contextReranking, teacherFailure});
    }
    if (typoRecovery_) {
      if (std::string failure = recovery_.lastLoadFailure(); !failure.empty()) {
        missing.push_back({Feature::typoRecovery, std::move(failure)});
      }
      // The chooser accepts a main offer only with the teacher's
      // statistics: without them typo recovery lists offers after the page
      // and never corrects what is typed.
      if (!teacherFailure.empty()) missing.push_back({Feature::typoRecovery, teacherFailure});
    }
    if ((contextReranking_ || typoRecovery_) && !decoder_ && !decoderFailure_.empty()) {
      // A build without the trained decoder has no decoder file at all.
      std::error_code error;
      const bool shipped = decoderFailure_ != ExactSentenceDecoder::kDecoderFileName ||
                           std::filesystem::exists(folder_ / decoderFailure_, error) || error;
      missing.push_back({Feature::sentenceDecoder, decoderFailure_, shipped});
    }
    return missing;
  });
}

std::vector<NativeContextualTeacher::Offer> VexoModelsEngine::sameLengthChineseOffers(
    const std::vector<std::string>& candidates) {
  std::vector<NativeContextualTeacher::Offer> offers;
  if (candidates.empty()) return offers;
  const std::size_t length = scalarsOf(candidates.front()).size();
  if (length == 0 || length > 32 || !containsChineseScalar(candidates.front())) return offers;
  offers.push_back({0, candidates.front()});
  std::set<std::string_view> taken{candidates.front()};
  for (std::size_t i = 1; i < candidates.size() && offers.size() < 8; ++i) {
    const std::string& candidate = candidates[i];
    if (scalarsOf(candidate).size() != length || !containsChineseScalar(candidate)) continue;
    if (!taken.insert(candidate).second) continue;
    offers.push_back({static_cast<int>(i), candidate});
  }
  return offers;
}

}  // namespace vexo

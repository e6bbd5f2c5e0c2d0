#include "models/NativeContextualTeacher.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "models/ChineseText.h"
#include "models/ModelVocabulary.h"
#include "platform/Bundle.h"
#include "support/File.h"

namespace vexo {
namespace fs = std::filesystem;

namespace {

// A context plus any candidate stays within this many ids.
constexpr std::size_t kMaxIds = 80;
constexpr std::size_t kMaxContextScalars = 64;
constexpr std::size_t kContextGrain = 16;

// The native cancel callback: its argument points at the caller's token.
int32_t isStopRequested(uintptr_t arg) {
  return reinterpret_cast<const std::stop_token*>(arg)->stop_requested() ? 1 : 0;
}

// The vocabulary, or none when the file is missing, unreadable, not
// exactly our vocabulary's size, or no vocabulary.
std::optional<ModelVocabulary> readVocabulary(const fs::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = file::readFile(path, NativeContextualTeacher::kVocabularyBytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!bytes || bytes->size() != NativeContextualTeacher::kVocabularyBytes) return std::nullopt;
  return ModelVocabulary::parse(*bytes);
}

}  // namespace

// The loaded model and the id of every character the vocabulary names.
// Used only on the teacher's queue.
class NativeContextualTeacher::State {
  struct ModelDeleter {
    void operator()(VexoTeacherModel* model) const { vexo_lm_free(model); }
  };
  using ModelPtr = std::unique_ptr<VexoTeacherModel, ModelDeleter>;

 public:
  // Null on failure, with the file at fault in `failure`. Throws only
  // std::bad_alloc, with `failure` naming the file it was loading.
  static std::unique_ptr<State> open(const fs::path& folder, std::string& failure) {
    failure = kVocabularyFile;
    const auto vocabulary = readVocabulary(folder / kVocabularyFile);
    if (!vocabulary) return nullptr;
    failure = kModelFile;
    ModelPtr model(vexo_lm_load((folder / kModelFile).c_str()));
    if (!model) return nullptr;
    std::unique_ptr<State> state(new State(std::move(model), std::move(*vocabulary)));
    failure.clear();
    return state;
  }

  // [kStartId] and the ids of the context's last scalars: at most
  // kMaxContextScalars, and few enough that a candidate of
  // `maxCandidateLength` still fits in kMaxIds (a multiple of kContextGrain
  // when the context had to be cut).
  std::vector<int32_t> contextIds(const std::u32string& context, std::size_t maxCandidateLength) const {
    const std::size_t room = kMaxIds - maxCandidateLength;
    const std::size_t used = context.size() < room
                                 ? std::min(kMaxContextScalars, context.size())
                                 : kContextGrain * ((room - 1) / kContextGrain);
    std::vector<int32_t> ids{kStartId};
    for (std::size_t i = context.size() - used; i < context.size(); ++i) ids.push_back(idOf(context[i]));
    return ids;
  }

  std::optional<std::vector<float>> scores(std::string_view context, const std::vector<std::string>& candidates,
                                           const std::stop_token& stop) {
    if (candidates.empty() || candidates.size() > kMaxBatch) return std::nullopt;
    std::vector<std::u32string> texts;
    texts.reserve(candidates.size());
    for (const auto& candidate : candidates) {
      texts.push_back(scalarsOf(candidate));
      if (texts.back().empty() || texts.back().size() > kMaxCandidateScalars) return std::nullopt;
    }
    const Batch batch = makeBatch(texts);
    const std::vector<int32_t> prefix = contextIds(scalarsOf(context), batch.stride);
    std::vector<float> result(texts.size());
    const int32_t ok = vexo_lm_score(model_.get(), prefix.data(), prefix.size(), batch.ids.data(),
                                     batch.lengths.data(), texts.size(), batch.stride, result.data(),
                                     &isStopRequested, reinterpret_cast<uintptr_t>(&stop));
    if (ok != 1 || !std::all_of(result.begin(), result.end(), [](float s) { return std::isfinite(s); }))
      return std::nullopt;
    return result;
  }

  // Not const: native calls change the model's caches.
  std::vector<SequenceStats> sequenceStats(const std::vector<std::u32string>& sequences) {
    std::vector<SequenceStats> result;
    result.reserve(sequences.size());
    std::vector<std::size_t> eligible;
    std::vector<std::u32string> texts;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      result.push_back(SequenceStats::defaults(sequences[i].size()));
      if (!sequences[i].empty() && sequences[i].size() <= kMaxCandidateScalars) {
        eligible.push_back(i);
        texts.push_back(sequences[i]);
      }
    }
    if (eligible.empty()) return result;
    if (eligible.size() <= kMaxBatch) {
      const Batch batch = makeBatch(texts);
      std::vector<VexoContextTeacherStats> stats(texts.size());
      if (scoreCandidates(batch, stats)) {
        for (std::size_t k = 0; k < eligible.size(); ++k) result[eligible[k]] = {stats[k], batch.unknown[k]};
        return result;
      }
    }
    // Alone, one failing sequence (an id the model lacks) spoils only itself.
    for (std::size_t k = 0; k < eligible.size(); ++k) result[eligible[k]] = singleSequenceStats(texts[k]);
    return result;
  }

 private:
  // Candidates in slots of `stride` ids, padded with kPadId.
  struct Batch {
    std::vector<int32_t> ids, lengths, unknown;
    std::size_t stride = 0;
  };

  State(ModelPtr model, ModelVocabulary vocabulary)
      : model_(std::move(model)), vocabulary_(std::move(vocabulary)) {}

  int32_t idOf(char32_t scalar) const {
    return vocabulary_.id(scalar).value_or(kUnknownId);
  }

  // Texts of 1..kMaxCandidateScalars scalars.
  Batch makeBatch(const std::vector<std::u32string>& texts) const {
    Batch batch;
    for (const auto& text : texts) batch.stride = std::max(batch.stride, text.size());
    batch.ids.assign(texts.size() * batch.stride, kPadId);
    for (std::size_t k = 0; k < texts.size(); ++k) {
      int32_t unknown = 0;
      for (std::size_t i = 0; i < texts[k].size(); ++i) {
        const std::optional<int32_t> id = vocabulary_.id(texts[k][i]);
        if (!id) ++unknown;
        batch.ids[k * batch.stride + i] = id.value_or(kUnknownId);
      }
      batch.lengths.push_back(static_cast<int32_t>(texts[k].size()));
      batch.unknown.push_back(unknown);
    }
    return batch;
  }

  // Scores after the bare start id; true when `stats` was filled.
  bool scoreCandidates(const Batch& batch, std::vector<VexoContextTeacherStats>& stats) {
    const int32_t start = kStartId;
    return vexo_lm_score_candidates(model_.get(), &start, 1, batch.ids.data(), batch.lengths.data(),
                                    batch.lengths.size(), batch.stride, stats.data()) == 1;
  }

  SequenceStats singleSequenceStats(const std::u32string& sequence) {
    const Batch batch = makeBatch({sequence});
    std::vector<VexoContextTeacherStats> stats(1);
    if (!scoreCandidates(batch, stats)) return SequenceStats::defaults(sequence.size());
    return {stats[0], batch.unknown[0]};
  }

  ModelPtr model_;
  ModelVocabulary vocabulary_;
};

NativeContextualTeacher::SequenceStats NativeContextualTeacher::SequenceStats::defaults(std::size_t length) {
  const float sum = -12.0f * static_cast<float>(std::max<std::size_t>(length, 1));
  return {{-12.0f, sum, -16.0f, -15.0f, -12.0f, -12.0f}, 0};
}

NativeContextualTeacher::NativeContextualTeacher(fs::path folder)
    : folder_(std::move(folder)), queue_(kQueueName) {}

NativeContextualTeacher::~NativeContextualTeacher() = default;

NativeContextualTeacher& NativeContextualTeacher::shared() {
  static NativeContextualTeacher* instance = new NativeContextualTeacher(defaultFolder());  // lives for the process
  return *instance;
}

// The resources folder is the bundle's own folder here, so there is one place
// to look.
fs::path NativeContextualTeacher::defaultFolder() { return Bundle::main()->folder() / "Models"; }

void NativeContextualTeacher::loadIfNotTried(const std::stop_token& stop) {
  if (stop.stop_requested() || attemptedLoad_) return;
  std::string failure;
  try {
    loaded_ = State::open(folder_, failure);
  } catch (const std::bad_alloc&) {
    // Out of memory counts as a file that would not load: the features
    // carry on without the teacher and say what they lack.
    loaded_.reset();
    if (failure.empty()) failure = kModelFile;
  }
  lastLoadFailure_ = std::move(failure);
  attemptedLoad_ = true;
}

void NativeContextualTeacher::load(std::stop_token stop) {
  queue_.sync([&] { loadIfNotTried(stop); });
}

std::optional<std::vector<float>> NativeContextualTeacher::scores(std::string_view context,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::stop_token stop) {
  return queue_.sync([&]() -> std::optional<std::vector<float>> {
    if (stop.stop_requested()) return std::nullopt;
    loadIfNotTried(stop);
    if (!loaded_) return std::nullopt;
    return loaded_->scores(context, candidates, stop);
  });
}

std::optional<std::vector<NativeContextualTeacher::SequenceStats>> NativeContextualTeacher::sequenceStats(
    const std::vector<std::u32string>& sequences, std::stop_token stop, bool loadIfNeeded) {
  return queue_.sync([&]() -> std::optional<std::vector<SequenceStats>> {
    if (stop.stop_requested()) return std::nullopt;
    if (loadIfNeeded) loadIfNotTried(stop);
    if (!loaded_) return std::nullopt;
    return loaded_->sequenceStats(sequences);
  });
}

std::optional<int> NativeContextualTeacher::bestIndex(std::string_view context, const std::vector<Offer>& offers,
                                                      std::stop_token stop) {
  if (offers.size() < 2 || offers.size() > kMaxBatch || offers[0].nativeRank != 0) return std::nullopt;
  const std::size_t length = scalarsOf(offers[0].title).size();
  if (length == 0 || length > kMaxCandidateScalars) return std::nullopt;
  std::vector<std::string> titles{offers[0].title};
  for (std::size_t i = 1; i < offers.size(); ++i) {
    if (offers[i].nativeRank <= 0 || scalarsOf(offers[i].title).size() != length) return std::nullopt;
    titles.push_back(offers[i].title);
  }
  const auto s = scores(context, titles, stop);
  if (!s || stop.stop_requested()) return std::nullopt;

  double best = (*s)[0];
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < offers.size(); ++i) {
    // Lower on the page means the input method already liked it less.
    const double v =
        static_cast<double>((*s)[i]) - kPromotionMargin * std::log1p(static_cast<double>(offers[i].nativeRank));
    if (v > best) {
      best = v;
      chosen = i;
    }
  }
  if (chosen == 0 || best - (*s)[0] < kPromotionMargin) return std::nullopt;
  return offers[chosen].nativeRank;
}

void NativeContextualTeacher::drop() {
  queue_.sync([&] {
    loaded_.reset();
    attemptedLoad_ = false;
    lastLoadFailure_.clear();
  });
}

bool NativeContextualTeacher::isLoaded() {
  return queue_.sync([&] { return loaded_ != nullptr; });
}

std::string NativeContextualTeacher::lastLoadFailure() const {
  return queue_.sync([&] { return lastLoadFailure_; });
}

}  // namespace vexo

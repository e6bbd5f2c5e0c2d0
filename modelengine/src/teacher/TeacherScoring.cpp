// Scores candidate token sequences after a context: the entry points, the
// candidates' shared-prefix tree and attention over an ancestor chain. All
// candidates of a call go through one batched pass per format; the
// context's keys and values come from the model's caches.
#include <cmath>
#include <cstring>

#include "HeadDot.h"
#include "teacher/TeacherScoring.h"

namespace vexo::teacher {

bool buildPrefixTree(const Batch& b, int32_t vocab, PrefixTree* tree) {
  tree->nodes = 0;
  for (int32_t i = 0; i < b.candidateCount; ++i) {
    const int32_t length = b.lengths[i];
    if (length < 1 || length > b.stride || b.contextCount + length > VEXO_LM_MAX_POSITIONS) return false;
    const int32_t* ids = b.candidates + static_cast<size_t>(i) * b.stride;
    int32_t parent = -1;
    for (int32_t k = 0; k < length; ++k) {
      if (ids[k] < 0 || ids[k] >= vocab) return false;
      tree->predecessor[i * b.stride + k] = parent;
      if (k == length - 1) break;  // a last token needs no state after it
      int32_t found = -1;
      for (int32_t j = 0; j < tree->nodes && found < 0; ++j)
        if (tree->parent[j] == parent && tree->token[j] == ids[k]) found = j;
      if (found < 0) {
        if (tree->nodes == VEXO_LM_MAX_TREE_NODES) return false;
        tree->token[tree->nodes] = ids[k];
        tree->parent[tree->nodes] = parent;
        tree->position[tree->nodes] = b.contextCount + k;
        found = tree->nodes++;
      }
      parent = found;
    }
  }
  return true;
}

void attend(const AttentionShape& shape, const Pass& pass, int32_t layer, const float* projection, float* out,
            int32_t outStride) {
  constexpr int32_t kHead = VEXO_LM_HEAD_DIM;
  static_assert(kHead == modelengine::kHeadValues);
  float weights[VEXO_LM_CACHE_TOKENS + VEXO_LM_MAX_POSITIONS];
  int32_t chain[VEXO_LM_MAX_POSITIONS];
  for (int32_t i = 0; i < pass.n; ++i) {
    int32_t chainLength = 0;
    for (int32_t at = i; at >= 0; at = pass.parents[at]) chain[chainLength++] = at;
    const int32_t total = pass.earlierCount + chainLength;
    for (int32_t h = 0; h < shape.heads; ++h) {
      const int32_t g = h / shape.group;
      const float* query = projection + static_cast<size_t>(i) * shape.rowWidth + h * kHead;
      // Entries below earlierCount come from the store, the rest from this pass.
      auto slot = [&](int32_t j, const float* store, int32_t offset) -> const float* {
        if (j < pass.earlierCount)
          return store + (static_cast<size_t>(layer) * pass.earlierStride + j) * shape.kv + g * kHead;
        return projection + static_cast<size_t>(chain[j - pass.earlierCount]) * shape.rowWidth + offset + g * kHead;
      };
      float largest = -INFINITY;
      for (int32_t j = 0; j < total; ++j) {
        const float* key = slot(j, pass.earlierKeys, shape.keyOffset);
        weights[j] = modelengine::headDot(query, key) * shape.scale;
        if (weights[j] > largest) largest = weights[j];
      }
      float sum[kHead] = {};
      float total_weight = 0.0f;
      for (int32_t j = 0; j < total; ++j) {
        const float w = std::exp(weights[j] - largest);
        total_weight += w;
        const float* value = slot(j, pass.earlierValues, shape.valueOffset);
        for (int32_t c = 0; c < kHead; ++c) sum[c] += w * value[c];
      }
      const float inverse = 1.0f / total_weight;
      float* dest = out + static_cast<size_t>(i) * outStride + h * kHead;
      for (int32_t c = 0; c < kHead; ++c) dest[c] = sum[c] * inverse;
    }
  }
}

}  // namespace vexo::teacher

using namespace vexo::teacher;

namespace {

// The checks made before any model work; false when the call must fail.
bool checkedBatch(const VexoTeacherModel* handle, const int32_t* context, size_t contextCount,
                  const int32_t* candidates, const int32_t* lengths, size_t candidateCount, size_t stride,
                  const void* output) {
  if (handle->model == nullptr) return false;
  const size_t maxCandidates =
      handle->kind == VEXO_TEACHER_KIND_CURRENT ? VEXO_LM_MAX_CANDIDATES : VEXO_LM_MAX_LEGACY_CANDIDATES;
  if (contextCount < 1 || contextCount > VEXO_LM_MAX_CONTEXT) return false;
  if (candidateCount < 1 || candidateCount > maxCandidates) return false;
  if (stride < 1 || stride > VEXO_LM_MAX_STRIDE) return false;
  return context != nullptr && candidates != nullptr && lengths != nullptr && output != nullptr;
}

// The shared road of the batch calls: `finish` turns the token scores of
// candidate i into its output, only once every score is known.
template <typename Finish>
int32_t scoreBatch(VexoTeacherModel* handle, const int32_t* context, size_t contextCount,
                   const int32_t* candidates, const int32_t* lengths, size_t candidateCount,
                   size_t stride, const void* output, const Cancel& cancel, Finish finish) {
  if (handle == nullptr) return 0;
  if (cancel.requested()) return 0;
  if (!checkedBatch(handle, context, contextCount, candidates, lengths, candidateCount, stride, output)) return 0;
  const Batch batch{context,          static_cast<int32_t>(contextCount),   candidates, lengths,
                    static_cast<int32_t>(candidateCount), static_cast<int32_t>(stride)};
  float tokenScores[VEXO_LM_MAX_CANDIDATES * VEXO_LM_MAX_STRIDE];
  const bool scored =
      handle->kind == VEXO_TEACHER_KIND_CURRENT
          ? scoreTokens(static_cast<VexoLmModel*>(handle->model), batch, cancel, tokenScores)
          : scoreTokensLegacy(static_cast<VexoLmLegacyModel*>(handle->model), batch, cancel, tokenScores);
  if (!scored) return 0;
  for (int32_t i = 0; i < batch.candidateCount; ++i)
    finish(i, tokenScores + static_cast<size_t>(i) * batch.stride, lengths[i]);
  return 1;
}

float meanOf(const float* s, int32_t n) {
  float sum = 0.0f;
  for (int32_t k = 0; k < n; ++k) sum += s[k];
  return sum / static_cast<float>(n);
}

}  // namespace

extern "C" int32_t vexo_lm_score(VexoTeacherModel* handle, const int32_t* context, size_t context_count,
                                 const int32_t* candidates, const int32_t* lengths,
                                 size_t candidate_count, size_t stride, float* scores,
                                 VexoCancelCallback cancel, uintptr_t cancel_arg) {
  return scoreBatch(handle, context, context_count, candidates, lengths, candidate_count, stride, scores,
                    Cancel{cancel, cancel_arg},
                    [&](int32_t i, const float* s, int32_t n) { scores[i] = meanOf(s, n); });
}

extern "C" int32_t vexo_lm_score_nocancel(VexoTeacherModel* handle, const int32_t* context,
                                          size_t context_count, const int32_t* candidates,
                                          const int32_t* lengths, size_t candidate_count, size_t stride,
                                          float* scores) {
  return vexo_lm_score(handle, context, context_count, candidates, lengths, candidate_count, stride, scores,
                       nullptr, 0);
}

extern "C" int32_t vexo_lm_score_candidates(VexoTeacherModel* handle, const int32_t* context,
                                            size_t context_count, const int32_t* candidates,
                                            const int32_t* lengths, size_t candidate_count, size_t stride,
                                            VexoContextTeacherStats* stats) {
  return scoreBatch(handle, context, context_count, candidates, lengths, candidate_count, stride, stats,
                    Cancel{nullptr, 0}, [&](int32_t i, const float* s, int32_t n) {
                      float sum = 0.0f, lowest = 1e9f, second = 1e9f;
                      for (int32_t k = 0; k < n; ++k) {
                        sum += s[k];
                        if (s[k] < lowest) {
                          second = lowest;
                          lowest = s[k];
                        } else if (s[k] < second) {
                          second = s[k];
                        }
                      }
                      stats[i] = {sum / static_cast<float>(n), sum, lowest, n == 1 ? lowest : second,
                                  s[0], s[n - 1]};
                    });
}

extern "C" int32_t vexo_lm_token_scores(VexoTeacherModel* handle, const int32_t* context,
                                        size_t context_count, const int32_t* tokens, size_t count,
                                        float* scores, VexoCancelCallback cancel, uintptr_t cancel_arg) {
  // One candidate whose slot is exactly its length.
  if (count < 1 || count > VEXO_LM_MAX_STRIDE) return 0;
  const int32_t length = static_cast<int32_t>(count);
  return scoreBatch(handle, context, context_count, tokens, &length, 1, count, scores,
                    Cancel{cancel, cancel_arg}, [&](int32_t, const float* s, int32_t n) {
                      std::memcpy(scores, s, sizeof(float) * static_cast<size_t>(n));
                    });
}

// Pieces of teacher scoring shared by both model formats: the checked
// batch, the cancel poll, one forward pass's positions, the candidates'
// shared-prefix tree, attention over an ancestor chain, and the scoring road
// itself with its two context caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "teacher/TeacherModel.h"

namespace vexo::teacher {

struct Cancel {
  VexoCancelCallback fn;
  uintptr_t arg;
  bool requested() const { return fn != nullptr && fn(arg) != 0; }
};

// A batch whose counts and arrays passed the checks made before model work.
struct Batch {
  const int32_t* context;
  int32_t contextCount;
  const int32_t* candidates;
  const int32_t* lengths;
  int32_t candidateCount;
  int32_t stride;
};

// One batched pass: position i has token tokens[i] at positions[i] and
// attends to the `earlier` store's first `earlierCount` slots, then to
// itself and its chain of parents (indices into this pass, -1 ends it).
// Stores are laid out layer by layer, slot by slot, kv values per slot.
struct Pass {
  const int32_t* tokens;
  const int32_t* positions;
  const int32_t* parents;
  int32_t n;
  const float* earlierKeys = nullptr;
  const float* earlierValues = nullptr;
  int32_t earlierCount = 0;
  int32_t earlierStride = 0;
  float* storeKeys = nullptr;  // slot (layer, i) gets position i's keys and values
  float* storeValues = nullptr;
  int32_t storeStride = 0;
};

// The context's normalised final state and its key/value store.
struct ContextState {
  const float* final;
  const float* keys;
  const float* values;
  int32_t stride;
};

// One node per candidate prefix that some candidate continues; the
// predecessor of token k of candidate i is predecessor[i * stride + k]
// (-1: the context's last token).
struct PrefixTree {
  int32_t token[VEXO_LM_MAX_TREE_NODES];
  int32_t parent[VEXO_LM_MAX_TREE_NODES];
  int32_t position[VEXO_LM_MAX_TREE_NODES];
  int32_t nodes = 0;
  int32_t predecessor[VEXO_LM_MAX_CANDIDATES * VEXO_LM_MAX_STRIDE];
};

// Checks lengths and ids (0..vocab - 1) while building; false on a bad one
// or more than VEXO_LM_MAX_TREE_NODES nodes.
bool buildPrefixTree(const Batch& batch, int32_t vocab, PrefixTree* tree);

// Where attention finds its inputs in a pass's projection rows.
struct AttentionShape {
  int32_t heads, group;  // group: query heads per key/value head
  int32_t rowWidth;      // floats per position in `projection`
  int32_t keyOffset, valueOffset, kv;
  float scale;
};

// Attention of every position of the pass at layer `layer`; each head's 64
// outputs go to out[i * outStride + head * 64].
void attend(const AttentionShape& shape, const Pass& pass, int32_t layer, const float* projection, float* out,
            int32_t outStride);

// Token scores of a checked batch into tokenScores[i * stride + k]; false
// on a bad id or length, too many nodes or cancellation.
bool scoreTokens(VexoLmModel* model, const Batch& batch, const Cancel& cancel, float* tokenScores);
bool scoreTokensLegacy(VexoLmLegacyModel* model, const Batch& batch, const Cancel& cancel, float* tokenScores);

// The road of scoreTokens for both formats. `Format` wraps one model:
//   model                     the record: its two context caches and its
//                             residual and normalised streams
//   vocab(), dim()
//   forward(pass, cancel)     runs the layers over the pass, leaving the final
//                             (not yet normalised) states in the residual
//                             stream; false when cancelled
//   finalNorm(x, out)         the final normalisation of one state
//   tokenScore(state, token)  a token's score after a normalised state

// The context's normalised final state and key/value store, from a cache
// when it holds exactly this context: one token uses the one-token cache,
// more the multi-token cache. False on a bad id or cancellation; the cache
// being rebuilt stays empty then, the other one untouched.
template <typename Format>
bool contextPass(const Format& format, const int32_t* context, int32_t count, const Cancel& cancel,
                 ContextState* out) {
  auto* m = format.model;
  for (int32_t i = 0; i < count; ++i)
    if (context[i] < 0 || context[i] >= format.vocab()) return false;
  int32_t positions[VEXO_LM_CACHE_TOKENS], parents[VEXO_LM_CACHE_TOKENS];
  for (int32_t i = 0; i < count; ++i) {
    positions[i] = i;
    parents[i] = i - 1;
  }
  if (count == 1) {
    if (!(m->one_valid && m->one_token == context[0])) {
      m->one_valid = 0;
      Pass pass{context, positions, parents, 1};
      pass.storeKeys = m->one_keys;
      pass.storeValues = m->one_values;
      pass.storeStride = 1;
      if (!format.forward(pass, cancel)) return false;
      format.finalNorm(m->residual, m->one_final);
      m->one_token = context[0];
      m->one_valid = 1;
    }
    *out = {m->one_final, m->one_keys, m->one_values, 1};
    return true;
  }
  const bool hit = m->multi_count == count &&
                   std::memcmp(m->multi_tokens, context, sizeof(int32_t) * static_cast<size_t>(count)) == 0;
  if (!hit) {
    m->multi_count = 0;
    Pass pass{context, positions, parents, count};
    pass.storeKeys = m->multi_keys;
    pass.storeValues = m->multi_values;
    pass.storeStride = VEXO_LM_CACHE_TOKENS;
    if (!format.forward(pass, cancel)) return false;
    format.finalNorm(m->residual + static_cast<size_t>(count - 1) * format.dim(), m->multi_final);
    std::memcpy(m->multi_tokens, context, sizeof(int32_t) * static_cast<size_t>(count));
    m->multi_count = count;
  }
  *out = {m->multi_final, m->multi_keys, m->multi_values, VEXO_LM_CACHE_TOKENS};
  return true;
}

// The context pass, then one pass over every node of the candidates' prefix
// tree attending to the context's store, then each candidate token's score
// after its predecessor's state. The cancel callback is polled before every
// layer that runs and once more before any score is computed.
template <typename Format>
bool scoreWith(const Format& format, const Batch& b, const Cancel& cancel, float* tokenScores) {
  auto* m = format.model;
  const size_t dim = static_cast<size_t>(format.dim());
  ContextState ctx{};
  if (!contextPass(format, b.context, b.contextCount, cancel, &ctx)) return false;
  PrefixTree tree;
  if (!buildPrefixTree(b, format.vocab(), &tree)) return false;
  if (tree.nodes > 0) {
    Pass pass{tree.token, tree.position, tree.parent, tree.nodes};
    pass.earlierKeys = ctx.keys;
    pass.earlierValues = ctx.values;
    pass.earlierCount = b.contextCount;
    pass.earlierStride = ctx.stride;
    if (!format.forward(pass, cancel)) return false;
    for (size_t j = 0; j < static_cast<size_t>(tree.nodes); ++j)
      format.finalNorm(m->residual + j * dim, m->normed + j * dim);
  }
  if (cancel.requested()) return false;
  for (int32_t i = 0; i < b.candidateCount; ++i) {
    const int32_t* ids = b.candidates + static_cast<size_t>(i) * b.stride;
    for (int32_t k = 0; k < b.lengths[i]; ++k) {
      const int32_t pred = tree.predecessor[i * b.stride + k];
      const float* state = pred < 0 ? ctx.final : m->normed + static_cast<size_t>(pred) * dim;
      tokenScores[i * b.stride + k] = format.tokenScore(state, ids[k]);
    }
  }
  return true;
}

}  // namespace vexo::teacher

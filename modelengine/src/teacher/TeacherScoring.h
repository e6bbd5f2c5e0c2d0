// Pieces of teacher scoring shared by both model formats: the checked
// batch, the cancel poll, one forward pass's positions, the candidates'
// shared-prefix tree and attention over an ancestor chain.
#pragma once

#include <cstdint>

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

}  // namespace vexo::teacher

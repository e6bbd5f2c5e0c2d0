/* The native model engine: a flat C interface over fixed-layout records.
 *
 * Threads: the engine starts no threads and takes no locks. Every function
 * here may be called from any thread; a VexoMatmulContext (its tile) must
 * not be used by two calls at the same time.
 * Ownership: views (VexoQuantMatrix) own nothing and live as long as the
 * mapping they point into; a context's tile belongs to the caller. */
#ifndef VEXO_MODELENGINE_H
#define VEXO_MODELENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VEXO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VEXO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- CPU features ------------------------------------------------------ */

/* Low 32 bits: 1 when the integer dot-product kernels can run (arm64
 * DotProd; x86-64 AVX2 + FMA + F16C with the OS saving YMM state). High 32
 * bits: 1 when the 4-row matrix kernels can run (arm64 I8MM; x86-64
 * AVX-512 F/BW/VL/VNNI with the OS saving ZMM state). */
typedef uint64_t VexoCpuFeatures;
#define VEXO_CPU_DOT ((VexoCpuFeatures)1)
#define VEXO_CPU_MATRIX ((VexoCpuFeatures)1 << 32)

/* Probes the processor now (nothing is cached). Never fails: a feature whose
 * query fails counts as absent. The environment variable VEXO_CPU_FEATURES
 * ("none", "dot", "matrix", "auto") lowers the answer for testing and
 * measuring; it can never report a feature the processor lacks. */
VexoCpuFeatures vexo_probe_cpu_features(void);

/* ---- Quantised matrices ------------------------------------------------- */

/* A view of one weight matrix in a mapped model file; owns nothing.
 * 8-bit: `scales` points at `rows` little-endian floats (unaligned: read them
 * with memcpy, hence void), `data` at rows x cols signed bytes, `blocks` null.
 * 4-bit: `blocks` points at rows x (cols / 32) blocks of 18 bytes (a
 * little-endian half-precision scale, then 16 bytes of two's-complement
 * nibbles, low nibble = even input), `scales` and `data` null. */
typedef struct VexoQuantMatrix {
  const void* scales;
  const int8_t* data;
  const uint8_t* blocks;
  int32_t rows;
  int32_t cols;
} VexoQuantMatrix;
VEXO_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(VexoQuantMatrix) == 32, "VexoQuantMatrix layout");
VEXO_STATIC_ASSERT(offsetof(VexoQuantMatrix, scales) == 0, "VexoQuantMatrix.scales");
VEXO_STATIC_ASSERT(offsetof(VexoQuantMatrix, data) == sizeof(void*), "VexoQuantMatrix.data");
VEXO_STATIC_ASSERT(offsetof(VexoQuantMatrix, blocks) == 2 * sizeof(void*), "VexoQuantMatrix.blocks");
VEXO_STATIC_ASSERT(offsetof(VexoQuantMatrix, rows) == 3 * sizeof(void*), "VexoQuantMatrix.rows");
VEXO_STATIC_ASSERT(offsetof(VexoQuantMatrix, cols) == 3 * sizeof(void*) + 4, "VexoQuantMatrix.cols");

#define VEXO_QUANT_BLOCK_INPUTS 32
#define VEXO_QUANT_BLOCK_BYTES 18
/* The integer paths hold activation rows of at most this many values. */
#define VEXO_QUANT_MAX_INT_COLS 2048
/* Weight rows the fallback dequantises per BLAS call. */
#define VEXO_QUANT_TILE_ROWS 256

/* Takes a view of one matrix at *cursor (advanced past it on success) in the
 * bytes before `end`. bits is 8 or 4. Returns 1 on success, 0 on failure:
 * the bytes end inside the matrix, bits is neither 8 nor 4, a 4-bit `cols`
 * is not a multiple of 32 (then `view` is left untouched), or the shape is
 * negative. Never reads the bytes, only checks lengths. */
int vexo_quant_matrix_read(const uint8_t** cursor, const uint8_t* end, int32_t rows, int32_t cols,
                           int32_t bits, VexoQuantMatrix* view);

/* ---- Multiply ----------------------------------------------------------- */

/* The per-model record the multiply reads. `tile` holds at least
 * VEXO_QUANT_TILE_ROWS x `tile_cols` floats (the caller allocates and frees
 * it); the multiply writes only the tile. A null tile, or one narrower than a
 * matrix's cols, still gives correct results on the fallback, only slower.
 * `batch_limit`: the most activation rows the 8-bit integer path takes in one
 * call (4 for the pinyin decoder, 8 for the teacher). */
typedef struct VexoMatmulContext {
  VexoCpuFeatures features;
  float* tile;
  int32_t batch_limit;
  int32_t tile_cols;
} VexoMatmulContext;
VEXO_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(VexoMatmulContext) == 24, "VexoMatmulContext layout");
VEXO_STATIC_ASSERT(offsetof(VexoMatmulContext, features) == 0, "VexoMatmulContext.features");
VEXO_STATIC_ASSERT(offsetof(VexoMatmulContext, tile) == 8, "VexoMatmulContext.tile");
VEXO_STATIC_ASSERT(offsetof(VexoMatmulContext, batch_limit) == 8 + sizeof(void*), "VexoMatmulContext.batch_limit");
VEXO_STATIC_ASSERT(offsetof(VexoMatmulContext, tile_cols) == 12 + sizeof(void*), "VexoMatmulContext.tile_cols");

/* y[i * rows + r] = sum over c of W[r][c] * x[i * cols + c], for n activation
 * rows; overwrites y (no bias, no accumulation). Cannot fail; n < 1 does
 * nothing. Uses no heap: about 24 KiB of stack on the integer paths, the
 * context's tile on the fallback. A call whose activations hold a NaN or an
 * infinity runs on the fallback, so they propagate as in float arithmetic. */
void vexo_quant_matmul(VexoMatmulContext* context, const VexoQuantMatrix* matrix, const float* x,
                       float* y, int32_t n);

/* The paths of the multiply, in the order of its dispatch rules. */
typedef enum VexoMatmulPath {
  VEXO_PATH_INT8_X4 = 1,   /* 4-row matrix kernel on groups of four, dot kernel on the rest */
  VEXO_PATH_INT8_DOT = 2,  /* dot kernel, 8-bit weights, 1 to 4 rows */
  VEXO_PATH_INT4_X4 = 3,   /* 4-row matrix kernel, 4-bit weights */
  VEXO_PATH_INT4_DOT = 4,  /* dot kernel, 4-bit weights, 1 to 4 rows */
  VEXO_PATH_FLOAT_ROW = 5, /* one row of 4-bit weights in single precision */
  VEXO_PATH_FALLBACK = 6   /* dequantised tiles through cblas_sgemm */
} VexoMatmulPath;

/* The path vexo_quant_matmul takes for this shape with finite activations. */
VexoMatmulPath vexo_quant_matmul_path(const VexoMatmulContext* context, const VexoQuantMatrix* matrix,
                                      int32_t n);

/* ---- Kernels (exposed for tests and benchmarks) -------------------------- */

/* Activation quantisation: a row x becomes one scale s and three planes of
 * bytes in -127..127 with x[c] ~ s * (q0 + q1 / 254 + q2 / 254^2).
 * Non-finite values are quantised as 0 (they never reach a float-to-int
 * conversion). Planes layout: plane p of row i starts at
 * planes + (p * 4 + i) * cols. With bits 4 each block of 32 values is
 * stored with its 16 even-numbered inputs first, then the 16 odd ones (the
 * order of the low and high nibbles). cols must be a multiple of 16 (bits 8)
 * or 32 (bits 4) and at most VEXO_QUANT_MAX_INT_COLS. */
void vexo_quantize_activations_x4(const float* x, int32_t cols, int32_t bits, float scales[4],
                                  int8_t* planes);

/* The 4-row matrix kernels: four quantised activation rows (as laid out
 * above) times the matrix; y gets 4 x rows values (row i at y + i * rows).
 * rows must be a multiple of 4. */
void vexo_quant_matmul_int8_x4(const VexoQuantMatrix* matrix, const float scales[4],
                               const int8_t* planes, float* y);
void vexo_quant_matmul_int4_x4(const VexoQuantMatrix* matrix, const float scales[4],
                               const int8_t* planes, float* y);

/* The dot-product kernel on 1 to 4 unquantised rows (it quantises them). */
void vexo_quant_matmul_dot(const VexoQuantMatrix* matrix, const float* x, float* y, int32_t n);
/* The single-precision row path: one row, 4-bit weights. */
void vexo_quant_matmul_float_row(const VexoQuantMatrix* matrix, const float* x, float* y);
/* The fallback on any n. */
void vexo_quant_matmul_fallback(VexoMatmulContext* context, const VexoQuantMatrix* matrix,
                                const float* x, float* y, int32_t n);

/* Which instruction set the integer kernels use; a kernel computes the same
 * exact integer sums whichever runs. */
typedef enum VexoKernelIsa {
  VEXO_ISA_SCALAR = 0, /* portable C++ */
  VEXO_ISA_AVX2 = 1,   /* x86-64 AVX2 */
  VEXO_ISA_AVX512 = 2  /* x86-64 AVX-512 VNNI */
} VexoKernelIsa;

/* Test and benchmark hook: caps the instruction set the kernels may use,
 * clamped to what the processor runs; returns the level now in effect.
 * Process-wide; the default is the best the processor runs. */
VexoKernelIsa vexo_set_kernel_isa(VexoKernelIsa limit);

/* ---- Teacher language model ---------------------------------------------- */

/* A loaded teacher model. `kind` 1: `model` is the current format (rotary
 * Transformer, "VEXOLM62" 8-bit or "VEXOLM63" 4-bit weights); kind 0: the
 * fixed-shape legacy format "VEXOLM61". The records behind `model` are the
 * engine's own; callers only pass the handle back. */
typedef struct VexoTeacherModel {
  uint32_t kind;
  void* model;
} VexoTeacherModel;

#define VEXO_TEACHER_KIND_LEGACY 0u
#define VEXO_TEACHER_KIND_CURRENT 1u

/* Validates and maps the model file at `path` (read-only, private; the
 * descriptor is closed before returning). Returns a new model the caller
 * owns and releases with vexo_lm_free, or null on any failure (null path,
 * unreadable file, unknown magic, a header value out of range, a length that
 * does not match the header, no memory); a failure leaves nothing allocated
 * or mapped and produces no message. Touches nothing shared. */
VexoTeacherModel* vexo_lm_load(const char* path);

/* Frees a model of either kind: its buffers, its mapping and the handle.
 * Null is ignored. */
void vexo_lm_free(VexoTeacherModel* model);

/* ---- Teacher scoring ------------------------------------------------------ */

/* Six statistics of one candidate's token scores. A token score is the
 * model's logit for the token after its predecessor (not a log-probability).
 * second_min_tok is the second smallest score (a tie with the smallest
 * counts), or min_tok for a one-token candidate. */
typedef struct VexoContextTeacherStats {
  float avg;
  float sum; /* added in token order */
  float min_tok;
  float second_min_tok;
  float first_tok;
  float last_tok;
} VexoContextTeacherStats;
VEXO_STATIC_ASSERT(sizeof(VexoContextTeacherStats) == 24, "VexoContextTeacherStats layout");
VEXO_STATIC_ASSERT(offsetof(VexoContextTeacherStats, avg) == 0, "VexoContextTeacherStats.avg");
VEXO_STATIC_ASSERT(offsetof(VexoContextTeacherStats, sum) == 4, "VexoContextTeacherStats.sum");
VEXO_STATIC_ASSERT(offsetof(VexoContextTeacherStats, min_tok) == 8, "VexoContextTeacherStats.min_tok");
VEXO_STATIC_ASSERT(offsetof(VexoContextTeacherStats, second_min_tok) == 12, "VexoContextTeacherStats.second_min_tok");
VEXO_STATIC_ASSERT(offsetof(VexoContextTeacherStats, first_tok) == 16, "VexoContextTeacherStats.first_tok");
VEXO_STATIC_ASSERT(offsetof(VexoContextTeacherStats, last_tok) == 20, "VexoContextTeacherStats.last_tok");

/* Called synchronously on the calling thread with the caller's argument;
 * non-zero cancels. Polled once on entry, once at the start of every layer
 * of every forward pass that runs, and once before any score is computed. */
typedef int32_t (*VexoCancelCallback)(uintptr_t arg);

#define VEXO_LM_MAX_CONTEXT 65
#define VEXO_LM_MAX_CANDIDATES 32
#define VEXO_LM_MAX_LEGACY_CANDIDATES 8
#define VEXO_LM_MAX_STRIDE 32
#define VEXO_LM_MAX_TREE_NODES 256

/* Scores a batch of candidates after a context. Candidate i is
 * candidates[i * stride .. i * stride + lengths[i] - 1]. Limits: context_count
 * 1..65, candidate_count 1..32 (legacy 1..8), stride 1..32, each length 1..stride with
 * context_count + length <= 256, ids 0..vocab - 1, at most 256 shared-prefix
 * nodes, no null array. Shared candidate prefixes are computed once; the
 * context's keys and values come from the model's caches when the same
 * context (one token, or the same longer sequence) was scored before.
 * Returns 1 and writes one mean token score per candidate to `scores`, or 0
 * on a limit violation, an out-of-range id or cancellation, writing nothing;
 * the caches stay either valid for their context or empty.
 * A legacy ("VEXOLM61") model takes at most 8 candidates and ids 0..12287.
 * Threads: a model is not re-entrant; one call on it at a time. */
int32_t vexo_lm_score(VexoTeacherModel* handle, const int32_t* context, size_t context_count,
                      const int32_t* candidates, const int32_t* lengths, size_t candidate_count,
                      size_t stride, float* scores, VexoCancelCallback cancel, uintptr_t cancel_arg);

/* vexo_lm_score without a cancel callback. */
int32_t vexo_lm_score_nocancel(VexoTeacherModel* handle, const int32_t* context, size_t context_count,
                               const int32_t* candidates, const int32_t* lengths,
                               size_t candidate_count, size_t stride, float* scores);

/* The same batch as vexo_lm_score, without cancellation; writes one
 * VexoContextTeacherStats per candidate on success (1), nothing on 0. */
int32_t vexo_lm_score_candidates(VexoTeacherModel* handle, const int32_t* context,
                                 size_t context_count, const int32_t* candidates,
                                 const int32_t* lengths, size_t candidate_count, size_t stride,
                                 VexoContextTeacherStats* stats);

/* The token score of each of `count` (1..32, context_count + count <= 256)
 * tokens of one sequence after the context, written to scores[0..count - 1];
 * the same limits, polling and failure rules as vexo_lm_score. */
int32_t vexo_lm_token_scores(VexoTeacherModel* handle, const int32_t* context, size_t context_count,
                             const int32_t* tokens, size_t count, float* scores,
                             VexoCancelCallback cancel, uintptr_t cancel_arg);

/* ---- Key recovery: models and context ------------------------------------ */

/* The typo and abbreviation recovery engine: the syllable model
 * ("phonetic.bin"), the character model ("characters.bin") and the proposal
 * search's working memory. Opaque; created by vexo_keyrec_create, released
 * by vexo_keyrec_destroy.
 * Threads: no locks. Model data never changes after loading, but
 * vexo_keyrec_propose writes the context's search memory: one call on a
 * context at a time. */
typedef struct VexoKeyRecoveryContext VexoKeyRecoveryContext;

/* Maps and validates both files (NUL-terminated paths; mapped read-only for
 * the life of the context). Returns a new context the caller owns, or null on
 * any failure (null or empty path, unreadable file, short file, wrong magic
 * or version, a count or stored index out of range, a bad spelling, an array
 * past the end, a length that does not match exactly, an empty fuzzy table,
 * no memory); a failure leaves nothing allocated or mapped and writes no
 * message. */
VexoKeyRecoveryContext* vexo_keyrec_create(const char* phonetic_path, const char* characters_path);

/* Releases the context and everything it owns (mappings, tables, search
 * memory). Null is ignored. */
void vexo_keyrec_destroy(VexoKeyRecoveryContext* context);

/* Asks the allocator to hand freed memory back to the system; the models
 * service calls it after loading or dropping models. Cannot fail. */
void vexo_release_memory(void);

/* ---- Key recovery: proposals ---------------------------------------------- */

#define VEXO_KEYREC_MAX_CODE_LETTERS 80   /* longest typed code accepted */
#define VEXO_KEYREC_SHORTLIST_SLOTS 8     /* code slots in the record */
#define VEXO_KEYREC_MAX_SHORTLIST 6       /* slots ever used */
#define VEXO_KEYREC_CODE_BYTES 96         /* one slot: up to 94 letters and a NUL */
#define VEXO_KEYREC_MAX_CODE_BYTES 94     /* longest code ever shortlisted */
#define VEXO_KEYREC_MAX_OPTIONS 64
#define VEXO_KEYREC_UNREACHED (-1000000.0) /* literal_score with no segmentation */
#define VEXO_KEYREC_NO_PEAK 999.0          /* peak_minus_lit with nothing to compare */

/* Option kinds: the list an option came from. */
#define VEXO_KEYREC_KIND_KEY_ERROR 0     /* a neighbouring key, or two keys swapped */
#define VEXO_KEYREC_KIND_DELETION 1      /* one letter too many typed */
#define VEXO_KEYREC_KIND_INSERTION 2     /* one letter missing */
#define VEXO_KEYREC_KIND_ABBREVIATION 3  /* mixed abbreviations */
#define VEXO_KEYREC_KIND_INITIALS 4      /* initials and alternating abbreviations */
#define VEXO_KEYREC_KIND_FUZZY 5         /* two misspellings */

/* Option sub-types: how an option was made. */
#define VEXO_KEYREC_SUB_SUBSTITUTION 0
#define VEXO_KEYREC_SUB_DELETION 1
#define VEXO_KEYREC_SUB_INSERTION 2
#define VEXO_KEYREC_SUB_TRANSPOSITION 3
#define VEXO_KEYREC_SUB_FUZZY 4
#define VEXO_KEYREC_SUB_ABBREVIATION 5
#define VEXO_KEYREC_SUB_INITIALS 6

/* What vexo_keyrec_propose found for one typed code. Scores are natural-log
 * syllable-model scores of whole segmentations. */
typedef struct VexoKeyRecoveryProposals {
  double literal_score;  /* the typed code; VEXO_KEYREC_UNREACHED when nothing segments it */
  double peak_minus_lit; /* best proposal minus literal_score; VEXO_KEYREC_NO_PEAK when
                            the literal is unreachable or nothing was proposed */
  int32_t shortlist_count;                                              /* 0..6 */
  char shortlist_codes[VEXO_KEYREC_SHORTLIST_SLOTS][VEXO_KEYREC_CODE_BYTES]; /* best first, NUL-terminated */
  int32_t option_count;                                                 /* 0..64 */
  uint8_t option_code_index[VEXO_KEYREC_MAX_OPTIONS]; /* index into shortlist_codes */
  uint8_t option_kind[VEXO_KEYREC_MAX_OPTIONS];       /* VEXO_KEYREC_KIND_* */
  uint8_t option_edits[VEXO_KEYREC_MAX_OPTIONS];      /* clamped to 0..255 */
  uint8_t option_syllables[VEXO_KEYREC_MAX_OPTIONS];  /* clamped to 0..255 */
  uint8_t option_sub_type[VEXO_KEYREC_MAX_OPTIONS];   /* VEXO_KEYREC_SUB_* */
  double option_score[VEXO_KEYREC_MAX_OPTIONS];       /* without list offset or rank penalty */
} VexoKeyRecoveryProposals;
VEXO_STATIC_ASSERT(sizeof(VexoKeyRecoveryProposals) == 1624, "VexoKeyRecoveryProposals layout");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, literal_score) == 0, "VexoKeyRecoveryProposals.literal_score");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, peak_minus_lit) == 8, "VexoKeyRecoveryProposals.peak_minus_lit");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, shortlist_count) == 16, "VexoKeyRecoveryProposals.shortlist_count");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, shortlist_codes) == 20, "VexoKeyRecoveryProposals.shortlist_codes");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, option_count) == 788, "VexoKeyRecoveryProposals.option_count");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, option_code_index) == 792, "VexoKeyRecoveryProposals.option_code_index");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, option_kind) == 856, "VexoKeyRecoveryProposals.option_kind");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, option_edits) == 920, "VexoKeyRecoveryProposals.option_edits");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, option_syllables) == 984, "VexoKeyRecoveryProposals.option_syllables");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, option_sub_type) == 1048, "VexoKeyRecoveryProposals.option_sub_type");
VEXO_STATIC_ASSERT(offsetof(VexoKeyRecoveryProposals, option_score) == 1112, "VexoKeyRecoveryProposals.option_score");

/* Proposes codes the user may have meant by `code` (NUL-terminated). The
 * flag selects the double-pinyin (alternative) spellings, their trie and
 * fuzzy table; 0 means full pinyin spellings.
 * Returns 0 and writes nothing when context, code or record is null.
 * Otherwise zero-fills the record, then returns 0 unless the code has 1 to 80
 * bytes, all 'a'..'z'; else fills the record and returns 1 (a successful
 * call may shortlist nothing). Allocates only its candidate lists; writes the
 * context's search memory (one call per context at a time). */
int32_t vexo_keyrec_propose(VexoKeyRecoveryContext* context, const char* code, int32_t alternative_layout,
                            VexoKeyRecoveryProposals* proposals);
/* ---- Pinyin sentence decoder -------------------------------------------- */

/* A loaded encoder-decoder ("VEXOP2H1" 8-bit or "VEXOP2H4" 4-bit layer
 * weights) and a loaded reading lexicon ("VEXOPLX1"/"VEXOPLX2"). Opaque:
 * callers only pass the handles back. A decoder holds its scratch memory and
 * cache slots, so it serves one call at a time; a lexicon is only read after
 * loading and may be shared between threads. */
typedef struct VexoPinyinDecoder VexoPinyinDecoder;
typedef struct VexoPinyinLexicon VexoPinyinLexicon;

/* Target ids with a fixed meaning: the separator callers put between the
 * context and the sentence, and the end of a sentence. */
#define VEXO_P2H_SEPARATOR_ID 12288
#define VEXO_P2H_END_OF_SENTENCE_ID 12289
#define VEXO_P2H_MAX_RESULT_IDS 32
#define VEXO_P2H_MAX_RESULTS 32
#define VEXO_P2H_MAX_KEYS 120
#define VEXO_P2H_MAX_PREFIX 24

/* Lookup modes of the decoder (and sections of the lexicon). 0 and 1 are the
 * two the check accepts; 2 and 3 are further lexicon modes (3 needs a
 * lexicon of four sections); 4 to 6 search freely. */
#define VEXO_P2H_MODE_FULL_PINYIN 0
#define VEXO_P2H_MODE_XIAOHE 1

/* One decoded sentence: the first `count` of `ids` are its target ids. */
typedef struct VexoDecodeResult {
  int32_t ids[VEXO_P2H_MAX_RESULT_IDS];
  uint32_t count;
  float score; /* total; higher is better */
} VexoDecodeResult;
VEXO_STATIC_ASSERT(sizeof(VexoDecodeResult) == 136, "VexoDecodeResult layout");
VEXO_STATIC_ASSERT(offsetof(VexoDecodeResult, count) == 128, "VexoDecodeResult.count");
VEXO_STATIC_ASSERT(offsetof(VexoDecodeResult, score) == 132, "VexoDecodeResult.score");

/* Validates and maps the decoder file at `path` (read-only, private; the
 * descriptor is closed before returning) and allocates all its working
 * memory. Returns a decoder the caller owns and releases with vexo_p2h_free,
 * or null on any failure: null path, unreadable file, unknown magic, a header
 * value out of range (including a target vocabulary below 12290, which the
 * search needs), a length other than the header implies, no memory. A
 * failure leaves nothing allocated or mapped and produces no message. */
VexoPinyinDecoder* vexo_p2h_load(const char* path);
/* Frees the working memory and the handle and unmaps the file; null is ignored. */
void vexo_p2h_free(VexoPinyinDecoder* decoder);
/* The target vocabulary size; 0 for null. */
int32_t vexo_p2h_output_vocab_size(const VexoPinyinDecoder* decoder);

/* Validates and maps the lexicon file at `path`. Returns a lexicon the caller
 * owns and releases with vexo_p2h_lexicon_free, or null (null path,
 * unreadable, short, unknown magic, not 3 or 4 sections, a section or an
 * entry pointing outside the file); a failure leaves nothing behind. */
VexoPinyinLexicon* vexo_p2h_lexicon_load(const char* path);
/* Unmaps and frees; null is ignored. */
void vexo_p2h_lexicon_free(VexoPinyinLexicon* lexicon);

/* 1 when keys[0..key_length) (1..127 bytes, compared exactly) cut into
 * token_count consecutive spellings of lexicon section `mode` (0: spans of
 * 1 to 6 keys; 1: spans of exactly 2) whose token lists hold tokens[0],
 * tokens[1], ... in turn; else 0, also for a mode other than 0 or 1, a null
 * argument or token_count outside 1..key_length. */
uint8_t vexo_p2h_lexicon_check(const VexoPinyinLexicon* lexicon, uint32_t mode, const char* keys,
                               size_t key_length, const int32_t* tokens, size_t token_count);

/* Decodes the typed keys (1..120 letters, either case, or digits 2 to 9)
 * after the prefix target ids (1..24) into at most `max_results` (>= 1)
 * sentences, best first. Modes 0..3 need the lexicon (a mode below its
 * section count) and spell the whole key string, one lexicon span per
 * character; modes 4..6 generate freely (the lexicon, when given, limits the
 * characters to those of its section 0). beam_width is clamped to 1..4.
 * raw_scores non-zero: token scores are raw logits (lexicon modes only),
 * else log-probabilities. The cancel callback (may be null) is polled before
 * every encoder layer, every decoder layer of the prefix pass and every
 * search step. Returns the number of results written, or 0 for invalid
 * arguments, cancellation or no result, writing nothing then. Overwrites the
 * decoder's working memory; the handle stays usable after any outcome. */
int32_t vexo_p2h_decode(VexoPinyinDecoder* decoder, const VexoPinyinLexicon* lexicon, int32_t mode,
                        const char* keys, size_t key_length, const int32_t* prefix, size_t prefix_length,
                        int32_t beam_width, int32_t raw_scores, VexoDecodeResult* results,
                        int32_t max_results, VexoCancelCallback cancel, uintptr_t cancel_arg);

/* One decoder step for one row after an earlier decode on the same handle
 * (which left the source and the cache slots): writes the row's key and
 * value at `position` (0..63) into cache slot `slot` (0..7), first copying
 * positions 0..position - 1 from `parent_slot` when that is another slot
 * 0..7, and writes all target_vocab logits of target id `target_id`'s
 * successor (bias added, log-softmaxed when log_softmax is non-zero) to
 * `logits`. Returns 1, or 0 (nothing written) for a value out of range, a
 * null argument or no earlier encoder pass. */
int32_t vexo_p2h_step(VexoPinyinDecoder* decoder, int32_t slot, int32_t parent_slot, int32_t position,
                      int32_t target_id, int32_t log_softmax, float* logits);

#undef VEXO_STATIC_ASSERT
#ifdef __cplusplus
}
#endif

/* The key-recovery chooser. */
#include "vexo_keyrec_chooser.h"

#endif

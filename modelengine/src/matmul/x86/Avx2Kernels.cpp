// The dot-product kernels on AVX2 (this file is compiled with -mavx2 -mfma
// -mf16c and runs only when the probe found them).
#include <immintrin.h>

#include "matmul/Kernels.h"

namespace vexo::modelengine {
namespace {

// The N sums of acc[0..N) in lanes 0..N-1 (lanes N..3 zero).
template <int N>
inline __m128i sumLanes(const __m256i (&acc)[N]) {
  __m256i v[4];
  // The clamped index keeps even the discarded operand inside acc.
  for (int i = 0; i < 4; ++i) v[i] = i < N ? acc[i < N ? i : 0] : _mm256_setzero_si256();
  const __m256i all = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
  return _mm_add_epi32(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
}

// 8-bit weights against 16-bit activations with madd: every product and
// every pair sum is exact in int32, and each multiply takes its activations
// straight from memory with no sign fix-up, which byte products need (on
// Zen 3 this measured faster than the byte-product loop). The planes are
// widened once per call (up to 48 KiB of stack) and interleaved by chunks
// of 16 inputs: chunk j holds the 3N plane rows (k = p * N + i) one after
// another, so one pointer walks them all.
template <int N>
struct WidePlanes {
  alignas(32) int16_t values[3 * N * VEXO_QUANT_MAX_INT_COLS];
  int32_t cols;  // a multiple of 16: the vector part of every row

  WidePlanes(const int8_t* planes, int32_t allCols) : cols(allCols - allCols % 16) {
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < N; ++i) {
        const int8_t* from = planeRow(planes, allCols, p, i);
        int16_t* to = values + (p * N + i) * 16;
        for (int32_t c = 0; c < cols; c += 16, to += 3 * N * 16)
          _mm256_store_si256(reinterpret_cast<__m256i*>(to),
                             _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + c))));
      }
  }
};

// The four-row inner loop, written out: with twelve accumulators the
// compiler keeps some of them on the stack, and the store-to-load round trip
// then limits the whole loop. acc[k] += madd(w chunk, plane row k chunk)
// for `chunks` (at least 1) chunks of 16.
inline void accumulate12(const int8_t* w, const int16_t* q, int32_t chunks, __m256i (&acc)[12]) {
  std::ptrdiff_t count = chunks;
#define VEXO_MADD_ADD(k, offset)                       \
  "vpmaddwd " #offset "(%[q]), %%ymm12, %%ymm13\n\t" \
  "vpaddd %%ymm13, %[a" #k "], %[a" #k "]\n\t"
  __asm__(
      "1:\n\t"
      "vpmovsxbw (%[w]), %%ymm12\n\t"  //
      VEXO_MADD_ADD(0, 0) VEXO_MADD_ADD(1, 32) VEXO_MADD_ADD(2, 64) VEXO_MADD_ADD(3, 96)
      VEXO_MADD_ADD(4, 128) VEXO_MADD_ADD(5, 160) VEXO_MADD_ADD(6, 192) VEXO_MADD_ADD(7, 224)
      VEXO_MADD_ADD(8, 256) VEXO_MADD_ADD(9, 288) VEXO_MADD_ADD(10, 320) VEXO_MADD_ADD(11, 352)
      "add $16, %[w]\n\t"
      "add $384, %[q]\n\t"
      "dec %[n]\n\t"
      "jnz 1b\n\t"
      : [a0] "+x"(acc[0]), [a1] "+x"(acc[1]), [a2] "+x"(acc[2]), [a3] "+x"(acc[3]), [a4] "+x"(acc[4]),
        [a5] "+x"(acc[5]), [a6] "+x"(acc[6]), [a7] "+x"(acc[7]), [a8] "+x"(acc[8]), [a9] "+x"(acc[9]),
        [a10] "+x"(acc[10]), [a11] "+x"(acc[11]), [w] "+r"(w), [q] "+r"(q), [n] "+r"(count)
      :
      : "xmm12", "xmm13", "cc", "memory");
#undef VEXO_MADD_ADD
}

// One weight row against every plane row: the exact sums of plane p in
// lanes 0..N-1 of sums[p].
template <int N>
inline void rowSums(const int8_t* w, const WidePlanes<N>& wide, __m128i (&sums)[3]) {
  __m256i acc[3 * N];
  for (int k = 0; k < 3 * N; ++k) acc[k] = _mm256_setzero_si256();
  const int16_t* q = wide.values;
  if constexpr (N == 4) {
    if (wide.cols > 0) accumulate12(w, q, wide.cols / 16, acc);
  } else {
    for (int32_t c = 0; c < wide.cols; c += 16, q += 3 * N * 16) {
      const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c)));
      for (int k = 0; k < 3 * N; ++k) {
        const __m256i qv = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + 16 * k));
        acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(wv, qv));
      }
    }
  }
  for (int p = 0; p < 3; ++p) {
    __m256i plane[N];
    for (int i = 0; i < N; ++i) plane[i] = acc[p * N + i];
    sums[p] = sumLanes<N>(plane);
  }
}

template <int N, int R>
void int8Block(const VexoQuantMatrix& m, int32_t r0, const float* scales, const int8_t* planes,
               const WidePlanes<N>& wide, float* y) {
  const int32_t cols = m.cols;
  const int8_t* w = m.data + static_cast<std::ptrdiff_t>(r0) * cols;
  __m128i sums[3][R];
  for (int k = 0; k < R; ++k) {
    __m128i row[3];
    rowSums<N>(w + static_cast<std::ptrdiff_t>(k) * cols, wide, row);
    for (int p = 0; p < 3; ++p) sums[p][k] = row[p];
  }
  if (wide.cols < cols) {
    // Inputs past the last multiple of 16 (only direct kernel calls have them).
    for (int k = 0; k < R; ++k)
      for (int p = 0; p < 3; ++p) {
        alignas(16) int32_t tail[4] = {0, 0, 0, 0};
        const int8_t* wk = w + static_cast<std::ptrdiff_t>(k) * cols;
        for (int i = 0; i < N; ++i) {
          const int8_t* q = planeRow(planes, cols, p, i);
          for (int32_t c = wide.cols; c < cols; ++c) tail[i] += wk[c] * q[c];
        }
        sums[p][k] = _mm_add_epi32(sums[p][k], _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
      }
  }
  // combinePlanes and the scales, lane by lane: the same single-precision
  // operations in the same order as the portable kernel.
  alignas(16) float activationScales[4] = {0, 0, 0, 0};
  for (int i = 0; i < N; ++i) activationScales[i] = scales[i];
  const __m128 step = _mm_set1_ps(kPlaneStep);
  for (int k = 0; k < R; ++k) {
    const int32_t r = r0 + k;
    const float rowScale = loadFloat(static_cast<const uint8_t*>(m.scales) + 4 * static_cast<std::ptrdiff_t>(r));
    const __m128 a0 = _mm_cvtepi32_ps(sums[0][k]), a1 = _mm_cvtepi32_ps(sums[1][k]), a2 = _mm_cvtepi32_ps(sums[2][k]);
    const __m128 t = _mm_add_ps(a0, _mm_mul_ps(_mm_add_ps(a1, _mm_mul_ps(a2, step)), step));
    const __m128 out = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(rowScale), _mm_load_ps(activationScales)), t);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, out);
    for (int i = 0; i < N; ++i) y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = lanes[i];
  }
}

template <int N>
void int8Rows(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, float* y) {
  const WidePlanes<N> wide(planes, m.cols);
  int32_t r = 0;
  for (; r + 2 <= m.rows; r += 2) int8Block<N, 2>(m, r, scales, planes, wide, y);
  if (r < m.rows) int8Block<N, 1>(m, r, scales, planes, wide, y);
}

// 16 packed bytes -> 32 bytes w + 8 (0..15, unsigned): the low nibbles
// (even inputs), then the high ones (odd inputs). A two's-complement nibble
// with its top bit flipped is its value plus 8.
inline __m256i expandNibblesBiased(const uint8_t* packed) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  const __m128i low = _mm_set1_epi8(0x0f);
  __m256i u = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), low), _mm_and_si128(b, low));
  return _mm256_xor_si256(u, _mm256_set1_epi8(8));
}

// 4-bit weights multiply as w + 8, unsigned, so that maddubs takes them as
// they are (products at most 15 x 127, pairs inside int16) with no sign
// fix-up per plane; each block sum then carries 8 x the sum of the block's
// plane values, which depends on the activations only and is taken off once
// per call's sums.
template <int N>
struct BlockBias {
  // byRow[p][b]: lanes 0..N-1 the bias of rows 0..N-1 (the rest zero);
  // byBlock[p][i][b]: the bias of row i, blocks in a row, padded to a
  // multiple of 4 with zeros.
  alignas(16) int32_t byRow[3][VEXO_QUANT_MAX_INT_COLS / VEXO_QUANT_BLOCK_INPUTS][4] = {};
  alignas(16) int32_t byBlock[3][N][VEXO_QUANT_MAX_INT_COLS / VEXO_QUANT_BLOCK_INPUTS] = {};

  BlockBias(const int8_t* planes, int32_t cols) {
    const int32_t blocks = cols / VEXO_QUANT_BLOCK_INPUTS;
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < N; ++i) {
        const int8_t* q = planeRow(planes, cols, p, i);
        for (int32_t b = 0; b < blocks; ++b) {
          int32_t sum = 0;
          for (int k = 0; k < VEXO_QUANT_BLOCK_INPUTS; ++k) sum += q[b * VEXO_QUANT_BLOCK_INPUTS + k];
          byRow[p][b][i] = byBlock[p][i][b] = 8 * sum;
        }
      }
  }
};

inline __m256i dotBiased(__m256i wBiased, const int8_t* q, __m256i ones) {
  const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  return _mm256_madd_epi16(_mm256_maddubs_epi16(wBiased, qv), ones);
}

// 4-bit weights, four rows: every block's twelve plane sums are reduced
// together and combined for the four activation rows at once, one row per
// lane.
void int4RowsX4(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, const BlockBias<4>& bias,
                float* y) {
  constexpr int N = 4;
  const int32_t cols = m.cols;
  const int32_t blocks = cols / VEXO_QUANT_BLOCK_INPUTS;
  const __m256i ones = _mm256_set1_epi16(1);
  const __m128 step = _mm_set1_ps(kPlaneStep);
  const __m128 activationScales = _mm_loadu_ps(scales);
  for (int32_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    __m128 sum = _mm_setzero_ps();
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(b) * VEXO_QUANT_BLOCK_BYTES;
      const __m256i wv = expandNibblesBiased(block + 2);
      __m128 a[3];
      for (int p = 0; p < 3; ++p) {
        __m256i acc[N];
        for (int i = 0; i < N; ++i)
          acc[i] = dotBiased(wv, planeRow(planes, cols, p, i) + b * VEXO_QUANT_BLOCK_INPUTS, ones);
        const __m128i exact =
            _mm_sub_epi32(sumLanes<N>(acc), _mm_load_si128(reinterpret_cast<const __m128i*>(bias.byRow[p][b])));
        a[p] = _mm_cvtepi32_ps(exact);
      }
      // sum += blockScale * combinePlanes(a0, a1, a2), lane by lane.
      const __m128 t = _mm_add_ps(a[0], _mm_mul_ps(_mm_add_ps(a[1], _mm_mul_ps(a[2], step)), step));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(halfToFloat(block)), t));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_mul_ps(activationScales, sum));
    for (int i = 0; i < N; ++i) y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = lanes[i];
  }
}

// 4-bit weights, one to three rows: the plane sums of four blocks are
// reduced together, one block per lane, and combined four blocks at a time;
// the blocks' products are then added in block order, as the portable
// kernel adds them.
template <int N>
void int4RowsByBlocks(const VexoQuantMatrix& m, const float* scales, const int8_t* planes,
                      const BlockBias<N>& bias, float* y) {
  const int32_t cols = m.cols;
  const int32_t blocks = cols / VEXO_QUANT_BLOCK_INPUTS;
  const __m256i ones = _mm256_set1_epi16(1);
  const __m128 step = _mm_set1_ps(kPlaneStep);
  for (int32_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    float sum[N] = {};
    for (int32_t b0 = 0; b0 < blocks; b0 += 4) {
      const int count = blocks - b0 < 4 ? static_cast<int>(blocks - b0) : 4;
      __m256i wv[4];
      alignas(16) float blockScales[4] = {0, 0, 0, 0};
      for (int k = 0; k < count; ++k) {
        const uint8_t* block = row + static_cast<std::ptrdiff_t>(b0 + k) * VEXO_QUANT_BLOCK_BYTES;
        wv[k] = expandNibblesBiased(block + 2);
        blockScales[k] = halfToFloat(block);
      }
      const __m128 blockScale = _mm_load_ps(blockScales);
      for (int i = 0; i < N; ++i) {
        __m128 a[3];
        for (int p = 0; p < 3; ++p) {
          const int8_t* q = planeRow(planes, cols, p, i) + b0 * VEXO_QUANT_BLOCK_INPUTS;
          __m256i acc[4];
          for (int k = 0; k < 4; ++k)
            acc[k] = k < count ? dotBiased(wv[k], q + k * VEXO_QUANT_BLOCK_INPUTS, ones) : _mm256_setzero_si256();
          const __m128i exact = _mm_sub_epi32(
              sumLanes<4>(acc), _mm_load_si128(reinterpret_cast<const __m128i*>(bias.byBlock[p][i] + b0)));
          a[p] = _mm_cvtepi32_ps(exact);
        }
        const __m128 t = _mm_add_ps(a[0], _mm_mul_ps(_mm_add_ps(a[1], _mm_mul_ps(a[2], step)), step));
        alignas(16) float products[4];
        _mm_store_ps(products, _mm_mul_ps(blockScale, t));
        for (int k = 0; k < count; ++k) sum[i] += products[k];
      }
    }
    for (int i = 0; i < N; ++i) y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = scales[i] * sum[i];
  }
}

template <int N>
void int4Rows(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, float* y) {
  const BlockBias<N> bias(planes, m.cols);
  if constexpr (N == 4)
    int4RowsX4(m, scales, planes, bias, y);
  else
    int4RowsByBlocks<N>(m, scales, planes, bias, y);
}

}  // namespace

void int8KernelAvx2(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y) {
  switch (n) {
    case 1: return int8Rows<1>(m, scales, planes, y);
    case 2: return int8Rows<2>(m, scales, planes, y);
    case 3: return int8Rows<3>(m, scales, planes, y);
    default: return int8Rows<4>(m, scales, planes, y);
  }
}

void int4KernelAvx2(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y) {
  switch (n) {
    case 1: return int4Rows<1>(m, scales, planes, y);
    case 2: return int4Rows<2>(m, scales, planes, y);
    case 3: return int4Rows<3>(m, scales, planes, y);
    default: return int4Rows<4>(m, scales, planes, y);
  }
}

}  // namespace vexo::modelengine

// The dot-product kernels on AVX2 (this file is compiled with -mavx2 -mfma
// -mf16c and runs only when the probe found them).
//
// 4-bit weights: signed x signed byte products stay exact: maddubs
// multiplies |w| (as unsigned) with q carrying w's sign, and a pair of
// products is at most 2 x 128 x 127, inside int16; madd then widens pairs to
// int32.
#include <immintrin.h>

#include "matmul/Kernels.h"

namespace vexo::modelengine {
namespace {

inline __m256i dotBytes(__m256i acc, __m256i absW, __m256i w, __m256i q, __m256i ones) {
  return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(absW, _mm256_sign_epi8(q, w)), ones));
}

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

// 16 packed bytes -> 32 signed bytes: the low nibbles (even inputs), then
// the high ones (odd inputs).
inline __m256i expandNibbles(const uint8_t* packed) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  const __m128i low = _mm_set1_epi8(0x0f);
  __m256i u = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), low), _mm_and_si128(b, low));
  const __m256i eight = _mm256_set1_epi8(8);
  return _mm256_sub_epi8(_mm256_xor_si256(u, eight), eight);
}

// 4-bit weights: every block's twelve plane sums are reduced together and
// combined for the N activation rows at once, one row per lane.
template <int N>
void int4Rows(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, float* y) {
  const int32_t cols = m.cols;
  const int32_t blocks = cols / VEXO_QUANT_BLOCK_INPUTS;
  const __m256i ones = _mm256_set1_epi16(1);
  const __m128 step = _mm_set1_ps(kPlaneStep);
  alignas(16) float activationScales[4] = {0, 0, 0, 0};
  for (int i = 0; i < N; ++i) activationScales[i] = scales[i];
  for (int32_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    __m128 sum = _mm_setzero_ps();
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(b) * VEXO_QUANT_BLOCK_BYTES;
      const __m256i wv = expandNibbles(block + 2);
      const __m256i absW = _mm256_abs_epi8(wv);
      __m128 a[3];
      for (int p = 0; p < 3; ++p) {
        __m256i acc[N];
        for (int i = 0; i < N; ++i) {
          const __m256i q = _mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(planeRow(planes, cols, p, i) + b * VEXO_QUANT_BLOCK_INPUTS));
          acc[i] = dotBytes(_mm256_setzero_si256(), absW, wv, q, ones);
        }
        a[p] = _mm_cvtepi32_ps(sumLanes<N>(acc));
      }
      // sum += blockScale * combinePlanes(a0, a1, a2), lane by lane.
      const __m128 t = _mm_add_ps(a[0], _mm_mul_ps(_mm_add_ps(a[1], _mm_mul_ps(a[2], step)), step));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(halfToFloat(block)), t));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_mul_ps(_mm_load_ps(activationScales), sum));
    for (int i = 0; i < N; ++i) y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = lanes[i];
  }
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

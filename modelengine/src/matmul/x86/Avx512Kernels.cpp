// The 4-row kernels on AVX-512 VNNI (compiled with -mavx512f -mavx512bw
// -mavx512vl -mavx512vnni; runs only when the probe found them).
//
// vpdpbusd multiplies unsigned by signed bytes. The weights become the
// unsigned operand with a known offset (8-bit: w + 128, 4-bit: w + 8), and
// the offset times the activations' plane sums is taken off again, so the
// sums stay exact.
// GCC 12's AVX-512 headers give some intrinsics an intentionally undefined
// operand, which -Wuninitialized reports once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "matmul/Kernels.h"

namespace vexo::modelengine {
namespace {

inline __mmask64 tailMask(int32_t count) {
  return count >= 64 ? ~static_cast<__mmask64>(0) : (static_cast<__mmask64>(1) << count) - 1;
}

inline int32_t sumLanes(__m512i v) {
  __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Sum of every plane row over [from, to).
inline int32_t planeSum(const int8_t* q, int32_t from, int32_t to) {
  int32_t s = 0;
  for (int32_t c = from; c < to; ++c) s += q[c];
  return s;
}

// R weight rows at a time against N activation rows.
template <int N, int R>
void int8Block(const VexoQuantMatrix& m, int32_t r0, const float* scales, const int8_t* planes,
               const int32_t (&qsum)[4][3], float* y) {
  const int32_t cols = m.cols;
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc[R][N][3];
  for (int k = 0; k < R; ++k)
    for (int i = 0; i < N; ++i)
      for (int p = 0; p < 3; ++p) acc[k][i][p] = _mm512_setzero_si512();
  for (int32_t c = 0; c < cols; c += 64) {
    const __mmask64 mask = tailMask(cols - c);
    __m512i w[R];
    for (int k = 0; k < R; ++k)
      w[k] = _mm512_xor_si512(
          _mm512_maskz_loadu_epi8(mask, m.data + static_cast<std::ptrdiff_t>(r0 + k) * cols + c), flip);
    for (int i = 0; i < N; ++i)
      for (int p = 0; p < 3; ++p) {
        // Masked-out bytes load as zero activations, so their offset
        // weights add nothing.
        __m512i q = _mm512_maskz_loadu_epi8(mask, planeRow(planes, cols, p, i) + c);
        for (int k = 0; k < R; ++k) acc[k][i][p] = _mm512_dpbusd_epi32(acc[k][i][p], w[k], q);
      }
  }
  for (int k = 0; k < R; ++k) {
    const int32_t r = r0 + k;
    const float rowScale = loadFloat(static_cast<const uint8_t*>(m.scales) + 4 * static_cast<std::ptrdiff_t>(r));
    for (int i = 0; i < N; ++i) {
      int32_t a[3];
      for (int p = 0; p < 3; ++p) a[p] = sumLanes(acc[k][i][p]) - 128 * qsum[i][p];
      y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = (rowScale * scales[i]) * combinePlanes(a[0], a[1], a[2]);
    }
  }
}

template <int N>
void int8Rows(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, float* y) {
  int32_t qsum[4][3];
  for (int i = 0; i < N; ++i)
    for (int p = 0; p < 3; ++p) qsum[i][p] = planeSum(planeRow(planes, m.cols, p, i), 0, m.cols);
  int32_t r = 0;
  for (; r + 2 <= m.rows; r += 2) int8Block<N, 2>(m, r, scales, planes, qsum, y);
  if (r < m.rows) int8Block<N, 1>(m, r, scales, planes, qsum, y);
}

// The three sums of a, b, c in lanes 0, 1, 2.
inline __m128i sumLanes3(__m256i a, __m256i b, __m256i c) {
  __m256i ab = _mm256_hadd_epi32(a, b);
  __m256i cc = _mm256_hadd_epi32(c, c);
  __m256i all = _mm256_hadd_epi32(ab, cc);
  return _mm_add_epi32(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
}

// 16 packed bytes -> 32 bytes w + 8 (0..15): low nibbles, then high ones.
inline __m256i offsetNibbles(const uint8_t* packed) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  const __m128i low = _mm_set1_epi8(0x0f);
  __m256i u = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), low), _mm_and_si128(b, low));
  return _mm256_xor_si256(u, _mm256_set1_epi8(8));
}

template <int N>
void int4Rows(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, float* y) {
  const int32_t cols = m.cols;
  const int32_t blocks = cols / VEXO_QUANT_BLOCK_INPUTS;
  // 8 x the block sums of every plane row: the offset to take off.
  int32_t offset[VEXO_QUANT_MAX_INT_COLS / VEXO_QUANT_BLOCK_INPUTS][4][3];
  for (int32_t b = 0; b < blocks; ++b)
    for (int i = 0; i < N; ++i)
      for (int p = 0; p < 3; ++p)
        offset[b][i][p] = 8 * planeSum(planeRow(planes, cols, p, i), b * VEXO_QUANT_BLOCK_INPUTS,
                                       (b + 1) * VEXO_QUANT_BLOCK_INPUTS);
  for (int32_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    float sum[N];
    for (int i = 0; i < N; ++i) sum[i] = 0.0f;
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(b) * VEXO_QUANT_BLOCK_BYTES;
      const float blockScale = halfToFloat(block);
      const __m256i w = offsetNibbles(block + 2);
      for (int i = 0; i < N; ++i) {
        __m256i acc[3];
        for (int p = 0; p < 3; ++p) {
          __m256i q = _mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(planeRow(planes, cols, p, i) + b * VEXO_QUANT_BLOCK_INPUTS));
          acc[p] = _mm256_dpbusd_epi32(_mm256_setzero_si256(), w, q);
        }
        __m128i s = sumLanes3(acc[0], acc[1], acc[2]);
        sum[i] += blockScale * combinePlanes(_mm_cvtsi128_si32(s) - offset[b][i][0],
                                             _mm_extract_epi32(s, 1) - offset[b][i][1],
                                             _mm_extract_epi32(s, 2) - offset[b][i][2]);
      }
    }
    for (int i = 0; i < N; ++i) y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = scales[i] * sum[i];
  }
}

}  // namespace

void int8KernelAvx512(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y) {
  switch (n) {
    case 1: return int8Rows<1>(m, scales, planes, y);
    case 2: return int8Rows<2>(m, scales, planes, y);
    case 3: return int8Rows<3>(m, scales, planes, y);
    default: return int8Rows<4>(m, scales, planes, y);
  }
}

void int4KernelAvx512(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y) {
  switch (n) {
    case 1: return int4Rows<1>(m, scales, planes, y);
    case 2: return int4Rows<2>(m, scales, planes, y);
    case 3: return int4Rows<3>(m, scales, planes, y);
    default: return int4Rows<4>(m, scales, planes, y);
  }
}

}  // namespace vexo::modelengine

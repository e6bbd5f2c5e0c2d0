// The dot-product kernels on AVX2 (this file is compiled with -mavx2 -mfma
// -mf16c and runs only when the probe found them).
//
// Signed x signed byte products stay exact: maddubs multiplies |w| (as
// unsigned) with q carrying w's sign, and a pair of products is at most
// 2 x 128 x 127, inside int16; madd then widens pairs to int32.
#include <immintrin.h>

#include "../Kernels.h"

namespace vexo::modelengine {
namespace {

inline __m256i dotBytes(__m256i acc, __m256i absW, __m256i w, __m256i q, __m256i ones) {
  return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(absW, _mm256_sign_epi8(q, w)), ones));
}

inline int32_t sumLanes(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// The three sums of a, b, c in lanes 0, 1, 2.
inline __m128i sumLanes3(__m256i a, __m256i b, __m256i c) {
  __m256i ab = _mm256_hadd_epi32(a, b);
  __m256i cc = _mm256_hadd_epi32(c, c);
  __m256i all = _mm256_hadd_epi32(ab, cc);
  return _mm_add_epi32(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
}

template <int N>
void int8Rows(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, float* y) {
  const int32_t cols = m.cols;
  const int32_t vectorCols = cols - cols % 32;
  const __m256i ones = _mm256_set1_epi16(1);
  for (int32_t r = 0; r < m.rows; ++r) {
    const int8_t* w = m.data + static_cast<std::ptrdiff_t>(r) * cols;
    __m256i acc[N][3];
    for (int i = 0; i < N; ++i)
      for (int p = 0; p < 3; ++p) acc[i][p] = _mm256_setzero_si256();
    for (int32_t c = 0; c < vectorCols; c += 32) {
      __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c));
      __m256i absW = _mm256_abs_epi8(wv);
      for (int i = 0; i < N; ++i)
        for (int p = 0; p < 3; ++p) {
          __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planeRow(planes, cols, p, i) + c));
          acc[i][p] = dotBytes(acc[i][p], absW, wv, q, ones);
        }
    }
    float rowScale = loadFloat(static_cast<const uint8_t*>(m.scales) + 4 * static_cast<std::ptrdiff_t>(r));
    for (int i = 0; i < N; ++i) {
      int32_t a[3];
      for (int p = 0; p < 3; ++p) {
        a[p] = sumLanes(acc[i][p]);
        const int8_t* q = planeRow(planes, cols, p, i);
        for (int32_t c = vectorCols; c < cols; ++c) a[p] += w[c] * q[c];
      }
      y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = (rowScale * scales[i]) * combinePlanes(a[0], a[1], a[2]);
    }
  }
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

template <int N>
void int4Rows(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, float* y) {
  const int32_t cols = m.cols;
  const int32_t blocks = cols / VEXO_QUANT_BLOCK_INPUTS;
  const __m256i ones = _mm256_set1_epi16(1);
  for (int32_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    float sum[N];
    for (int i = 0; i < N; ++i) sum[i] = 0.0f;
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(b) * VEXO_QUANT_BLOCK_BYTES;
      const float blockScale = halfToFloat(block);
      __m256i wv = expandNibbles(block + 2);
      __m256i absW = _mm256_abs_epi8(wv);
      for (int i = 0; i < N; ++i) {
        __m256i acc[3];
        for (int p = 0; p < 3; ++p) {
          __m256i q = _mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(planeRow(planes, cols, p, i) + b * VEXO_QUANT_BLOCK_INPUTS));
          acc[p] = dotBytes(_mm256_setzero_si256(), absW, wv, q, ones);
        }
        __m128i s = sumLanes3(acc[0], acc[1], acc[2]);
        sum[i] += blockScale * combinePlanes(_mm_cvtsi128_si32(s), _mm_extract_epi32(s, 1), _mm_extract_epi32(s, 2));
      }
    }
    for (int i = 0; i < N; ++i) y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = scales[i] * sum[i];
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

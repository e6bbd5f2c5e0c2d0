// The float side of the multiply on AVX2: activation quantisation, the
// finiteness check and the fallback's dequantisation (compiled with -mavx2
// -mfma -mf16c; runs only when the probe found them). Each computes exactly
// what the portable code does: the same single-precision operations per
// element, with rounding to nearest even spelled out instead of taken from
// the current mode.
#include <immintrin.h>

#include <cfloat>
#include <cmath>

#include "matmul/Kernels.h"

namespace vexo::modelengine {
namespace {

constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// |v| where v is finite, else 0: non-finite values quantise as 0.
inline __m256 finiteMagnitude(__m256 v) {
  const __m256 magnitude = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  return _mm256_and_ps(magnitude, _mm256_cmp_ps(magnitude, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));
}

// v where finite, else 0.
inline __m256 finiteOrZero(__m256 v) {
  const __m256 magnitude = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  return _mm256_and_ps(v, _mm256_cmp_ps(magnitude, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));
}

// Three planes of 32 consecutive values, in input order.
struct Planes32 {
  __m256i q[3];
};

// Four vectors of eight int32 (all within -127..127) -> 32 bytes in order.
inline __m256i packBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  // The packs work per 128-bit lane; put the 4-byte groups back in order.
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

inline Planes32 quantize32(const float* x, __m256 scale) {
  const __m256 step = _mm256_set1_ps(254.0f);
  __m256i q[3][4];
  for (int g = 0; g < 4; ++g) {
    const __m256 r0 = _mm256_div_ps(finiteOrZero(_mm256_loadu_ps(x + 8 * g)), scale);
    const __m256 n0 = _mm256_round_ps(r0, kRound);
    const __m256 r1 = _mm256_mul_ps(_mm256_sub_ps(r0, n0), step);
    const __m256 n1 = _mm256_round_ps(r1, kRound);
    const __m256 r2 = _mm256_mul_ps(_mm256_sub_ps(r1, n1), step);
    const __m256 n2 = _mm256_round_ps(r2, kRound);
    q[0][g] = _mm256_cvtps_epi32(n0);
    q[1][g] = _mm256_cvtps_epi32(n1);
    q[2][g] = _mm256_cvtps_epi32(n2);
  }
  Planes32 out;
  for (int p = 0; p < 3; ++p) out.q[p] = packBytes(q[p][0], q[p][1], q[p][2], q[p][3]);
  return out;
}

// 32 bytes in input order -> the 16 even inputs, then the 16 odd ones.
inline __m256i evenThenOdd(__m256i v) {
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                         0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, split), 0xd8);
}

}  // namespace

float quantizeRowAvx2(const float* x, int32_t cols, int32_t bits, int8_t* planes, std::ptrdiff_t stride) {
  const int32_t vectorCols = cols - cols % 32;
  // The tail, zero-padded to a full group: zeros change neither the
  // largest magnitude nor the other values' planes.
  alignas(32) float tail[32] = {};
  for (int32_t c = vectorCols; c < cols; ++c) tail[c - vectorCols] = x[c];

  __m256 largest = _mm256_setzero_ps();
  for (int32_t c = 0; c < vectorCols; c += 8) largest = _mm256_max_ps(largest, finiteMagnitude(_mm256_loadu_ps(x + c)));
  for (int c = 0; c < 32; c += 8) largest = _mm256_max_ps(largest, finiteMagnitude(_mm256_load_ps(tail + c)));
  __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
  m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_max_ss(m4, _mm_shuffle_ps(m4, m4, 1));
  const float m = _mm_cvtss_f32(m4);
  float s = 1.0f;
  if (m > 0.0f) {
    s = m / 127.0f;
    if (s < FLT_MIN) s = FLT_MIN;  // never a subnormal scale
  }

  const __m256 scale = _mm256_set1_ps(s);
  for (int32_t c = 0; c < vectorCols; c += 32) {
    const Planes32 q = quantize32(x + c, scale);
    for (int p = 0; p < 3; ++p)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes + p * stride + c),
                          bits == 4 ? evenThenOdd(q.q[p]) : q.q[p]);
  }
  if (vectorCols < cols) {
    // Past the last whole block of 32 the order is the input order.
    const Planes32 q = quantize32(tail, scale);
    for (int p = 0; p < 3; ++p) {
      alignas(32) int8_t bytes[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), q.q[p]);
      for (int32_t c = vectorCols; c < cols; ++c) planes[p * stride + c] = bytes[c - vectorCols];
    }
  }
  return s;
}

bool allFiniteAvx2(const float* x, std::ptrdiff_t count) {
  const __m256 magnitudeMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 inf = _mm256_set1_ps(INFINITY);
  __m256 bad = _mm256_setzero_ps();
  std::ptrdiff_t c = 0;
  for (; c + 8 <= count; c += 8)
    bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(x + c), magnitudeMask), inf, _CMP_NLT_UQ));
  bool finite = _mm256_movemask_ps(bad) == 0;
  for (; c < count; ++c) finite &= std::isfinite(x[c]);
  return finite;
}

void dequantizeRowAvx2(const VexoQuantMatrix& m, int32_t r, float* out) {
  if (m.blocks != nullptr) {
    const int32_t blocks = m.cols / VEXO_QUANT_BLOCK_INPUTS;
    const uint8_t* row = m.blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    const __m128i low = _mm_set1_epi8(0x0f), eight = _mm_set1_epi8(8);
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(b) * VEXO_QUANT_BLOCK_BYTES;
      const __m256 scale = _mm256_set1_ps(halfToFloat(block));
      const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
      // Nibbles sign-extended: (v ^ 8) - 8 maps 0..15 to -8..7.
      const __m128i even = _mm_sub_epi8(_mm_xor_si128(_mm_and_si128(packed, low), eight), eight);
      const __m128i odd = _mm_sub_epi8(_mm_xor_si128(_mm_and_si128(_mm_srli_epi16(packed, 4), low), eight), eight);
      const __m128i first = _mm_unpacklo_epi8(even, odd), second = _mm_unpackhi_epi8(even, odd);
      float* o = out + b * VEXO_QUANT_BLOCK_INPUTS;
      const __m128i parts[4] = {first, _mm_srli_si128(first, 8), second, _mm_srli_si128(second, 8)};
      for (int k = 0; k < 4; ++k)
        _mm256_storeu_ps(o + 8 * k, _mm256_mul_ps(scale, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(parts[k]))));
    }
    return;
  }
  const __m256 scale =
      _mm256_set1_ps(loadFloat(static_cast<const uint8_t*>(m.scales) + 4 * static_cast<std::ptrdiff_t>(r)));
  const int8_t* q = m.data + static_cast<std::ptrdiff_t>(r) * m.cols;
  int32_t c = 0;
  for (; c + 8 <= m.cols; c += 8)
    _mm256_storeu_ps(out + c, _mm256_mul_ps(scale, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(
                                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + c))))));
  const float s = _mm256_cvtss_f32(scale);
  for (; c < m.cols; ++c) out[c] = s * static_cast<float>(q[c]);
}

}  // namespace vexo::modelengine

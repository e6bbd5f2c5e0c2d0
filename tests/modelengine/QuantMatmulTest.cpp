// The quantised multiply: dispatch rules, every path against a double
// reference, and the vector kernels against the portable ones bit for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "QuantTestMatrix.h"
#include "vexo_modelengine.h"

namespace vexo::test {
namespace {

constexpr VexoCpuFeatures kNone = 0;
constexpr VexoCpuFeatures kDot = VEXO_CPU_DOT;
constexpr VexoCpuFeatures kBoth = VEXO_CPU_DOT | VEXO_CPU_MATRIX;

struct Case {
  int32_t bits, rows, cols, n;
  VexoCpuFeatures features;
  int32_t batchLimit;
  VexoMatmulPath path;
};

std::string describe(const Case& c) {
  return std::to_string(c.bits) + "-bit " + std::to_string(c.rows) + "x" + std::to_string(c.cols) +
         " n=" + std::to_string(c.n) + " features=" + std::to_string(c.features & 1) +
         std::to_string(c.features >> 32) + " limit=" + std::to_string(c.batchLimit);
}

// Each dispatch rule, its boundaries, and the shapes the engine's models use.
const Case kCases[] = {
    // rule 1: 4-row kernel on groups of four, dot kernel on the rest
    {8, 64, 512, 4, kBoth, 4, VEXO_PATH_INT8_X4},
    {8, 64, 512, 6, kBoth, 8, VEXO_PATH_INT8_X4},
    {8, 32, 512, 8, kBoth, 8, VEXO_PATH_INT8_X4},
    {8, 12, 2048, 1, kBoth, 8, VEXO_PATH_INT8_X4},
    {8, 8, 48, 7, kBoth, 8, VEXO_PATH_INT8_X4},
    // rule 2: dot kernel alone
    {8, 30, 512, 3, kBoth, 8, VEXO_PATH_INT8_DOT},
    {8, 64, 2048, 4, kDot, 4, VEXO_PATH_INT8_DOT},
    {8, 33, 80, 1, kDot, 8, VEXO_PATH_INT8_DOT},
    {8, 5, 16, 2, kDot, 8, VEXO_PATH_INT8_DOT},
    // rule 6 for 8-bit weights
    {8, 30, 512, 6, kBoth, 8, VEXO_PATH_FALLBACK},
    {8, 64, 512, 6, kDot, 8, VEXO_PATH_FALLBACK},
    {8, 16, 2064, 1, kBoth, 8, VEXO_PATH_FALLBACK},
    {8, 16, 40, 1, kBoth, 8, VEXO_PATH_FALLBACK},
    {8, 16, 512, 5, kBoth, 4, VEXO_PATH_FALLBACK},
    {8, 16, 512, 1, kNone, 8, VEXO_PATH_FALLBACK},
    {8, 300, 96, 9, kBoth, 8, VEXO_PATH_FALLBACK},
    // rule 3: 4-row kernel, 4-bit weights
    {4, 64, 512, 4, kBoth, 4, VEXO_PATH_INT4_X4},
    {4, 8, 2048, 4, kBoth, 8, VEXO_PATH_INT4_X4},
    // rule 4: dot kernel, 4-bit weights
    {4, 64, 512, 3, kBoth, 8, VEXO_PATH_INT4_DOT},
    {4, 30, 512, 4, kBoth, 8, VEXO_PATH_INT4_DOT},
    {4, 64, 512, 4, kDot, 8, VEXO_PATH_INT4_DOT},
    {4, 7, 32, 1, kDot, 8, VEXO_PATH_INT4_DOT},
    // rule 5: single-precision row
    {4, 40, 512, 1, kNone, 8, VEXO_PATH_FLOAT_ROW},
    {4, 40, 2080, 1, kBoth, 8, VEXO_PATH_FLOAT_ROW},
    // rule 6 for 4-bit weights
    {4, 40, 512, 2, kNone, 8, VEXO_PATH_FALLBACK},
    {4, 40, 512, 5, kBoth, 8, VEXO_PATH_FALLBACK},
    {4, 260, 64, 3, kNone, 8, VEXO_PATH_FALLBACK},
};

bool quantisedPath(VexoMatmulPath p) { return p != VEXO_PATH_FLOAT_ROW && p != VEXO_PATH_FALLBACK; }

VexoKernelIsa widestIsa() { return vexo_set_kernel_isa(VEXO_ISA_AVX512); }

class QuantMatmulTest : public ::testing::Test {
 protected:
  void TearDown() override { vexo_set_kernel_isa(VEXO_ISA_AVX512); }
};

TEST_F(QuantMatmulTest, DispatchFollowsTheRules) {
  for (const Case& c : kCases) {
    QuantTestMatrix m(c.rows, c.cols, c.bits, 1);
    ASSERT_TRUE(m.ok) << describe(c);
    VexoMatmulContext context{c.features, nullptr, c.batchLimit, 0};
    EXPECT_EQ(vexo_quant_matmul_path(&context, &m.view, c.n), c.path) << describe(c);
  }
}

// Every path, on every instruction set this processor runs, is the exact
// product up to quantisation and rounding.
TEST_F(QuantMatmulTest, EveryPathMatchesTheExactProduct) {
  for (int isa = VEXO_ISA_SCALAR; isa <= widestIsa(); ++isa) {
    vexo_set_kernel_isa(static_cast<VexoKernelIsa>(isa));
    uint32_t seed = 10;
    for (const Case& c : kCases) {
      QuantTestMatrix m(c.rows, c.cols, c.bits, ++seed);
      ASSERT_TRUE(m.ok);
      std::vector<float> x = randomActivations(c.n, c.cols, ++seed);
      std::vector<float> tile(static_cast<size_t>(VEXO_QUANT_TILE_ROWS) * c.cols);
      VexoMatmulContext context{c.features, tile.data(), c.batchLimit, c.cols};
      std::vector<float> y(static_cast<size_t>(c.n) * c.rows, 12345.0f);
      vexo_quant_matmul(&context, &m.view, x.data(), y.data(), c.n);
      Reference ref{m, x, c.n};
      for (int32_t i = 0; i < c.n; ++i)
        for (int32_t r = 0; r < c.rows; ++r)
          ASSERT_NEAR(y[static_cast<size_t>(i) * c.rows + r], ref.exact(i, r), ref.bound(i, r, quantisedPath(c.path)))
              << describe(c) << " isa " << isa << " at " << i << "," << r;
    }
  }
}

// The integer sums are exact, so the vector kernels must give the portable
// kernels' results to the bit.
TEST_F(QuantMatmulTest, VectorKernelsEqualThePortableOnes) {
  if (widestIsa() == VEXO_ISA_SCALAR) GTEST_SKIP() << "no vector kernels on this processor";
  struct Shape {
    int32_t bits, rows, cols;
  } shapes[] = {{8, 36, 2048}, {8, 20, 16}, {8, 9, 48}, {8, 12, 80}, {8, 8, 1000},
                {4, 36, 2048}, {4, 12, 32}, {4, 7, 96}, {4, 9, 160}};
  uint32_t seed = 100;
  for (const Shape& s : shapes) {
    QuantTestMatrix m(s.rows, s.cols, s.bits, ++seed);
    ASSERT_TRUE(m.ok);
    std::vector<float> x = randomActivations(4, s.cols, ++seed, 50.0f);
    std::vector<int8_t> planes(static_cast<size_t>(12) * s.cols);
    float scales[4];
    vexo_quantize_activations_x4(x.data(), s.cols, s.bits, scales, planes.data());
    auto run = [&](VexoKernelIsa isa, int n, bool matrixKernel) {
      vexo_set_kernel_isa(isa);
      std::vector<float> y(static_cast<size_t>(4) * s.rows, 0.0f);
      if (matrixKernel)
        (s.bits == 8 ? vexo_quant_matmul_int8_x4 : vexo_quant_matmul_int4_x4)(&m.view, scales, planes.data(), y.data());
      else
        vexo_quant_matmul_dot(&m.view, x.data(), y.data(), n);
      return y;
    };
    for (int n = 1; n <= 4; ++n) {
      std::vector<float> portable = run(VEXO_ISA_SCALAR, n, false);
      for (int isa = VEXO_ISA_AVX2; isa <= widestIsa(); ++isa)
        EXPECT_EQ(0, std::memcmp(run(static_cast<VexoKernelIsa>(isa), n, false).data(), portable.data(),
                                 portable.size() * sizeof(float)))
            << s.bits << "-bit " << s.rows << "x" << s.cols << " n=" << n << " isa " << isa;
    }
    std::vector<float> portable = run(VEXO_ISA_SCALAR, 4, true);
    EXPECT_EQ(0, std::memcmp(run(VEXO_ISA_SCALAR, 4, false).data(), portable.data(), portable.size() * sizeof(float)));
    for (int isa = VEXO_ISA_AVX2; isa <= widestIsa(); ++isa)
      EXPECT_EQ(0, std::memcmp(run(static_cast<VexoKernelIsa>(isa), 4, true).data(), portable.data(),
                               portable.size() * sizeof(float)))
          << s.bits << "-bit " << s.rows << "x" << s.cols << " x4 isa " << isa;
  }
}

// The same call through differently forced paths gives the same outputs up
// to quantisation: 6 rows through the 4-row and dot kernels versus the
// fallback.
TEST_F(QuantMatmulTest, ForcedPathsAgree) {
  QuantTestMatrix m(64, 512, 8, 7);
  std::vector<float> x = randomActivations(6, 512, 8);
  std::vector<float> tile(static_cast<size_t>(VEXO_QUANT_TILE_ROWS) * 512);
  VexoMatmulContext integer{kBoth, tile.data(), 8, 512};
  VexoMatmulContext fallback{kNone, tile.data(), 8, 512};
  VexoMatmulContext untiled{kNone, nullptr, 8, 0};
  ASSERT_EQ(vexo_quant_matmul_path(&integer, &m.view, 6), VEXO_PATH_INT8_X4);
  std::vector<float> a(6 * 64), b(6 * 64), c(6 * 64);
  vexo_quant_matmul(&integer, &m.view, x.data(), a.data(), 6);
  vexo_quant_matmul(&fallback, &m.view, x.data(), b.data(), 6);
  vexo_quant_matmul(&untiled, &m.view, x.data(), c.data(), 6);
  Reference ref{m, x, 6};
  for (int32_t i = 0; i < 6; ++i)
    for (int32_t r = 0; r < 64; ++r) {
      size_t k = static_cast<size_t>(i) * 64 + r;
      EXPECT_NEAR(a[k], b[k], ref.bound(i, r, true));
      EXPECT_NEAR(b[k], c[k], ref.bound(i, r, false));
    }
}

TEST_F(QuantMatmulTest, AllZeroRowGivesExactZerosAndScaleOne) {
  for (int32_t bits : {8, 4}) {
    QuantTestMatrix m(16, 64, bits, 3);
    std::vector<float> x(4 * 64, 0.0f);
    float scales[4];
    std::vector<int8_t> planes(12 * 64, 1);
    vexo_quantize_activations_x4(x.data(), 64, bits, scales, planes.data());
    for (float s : scales) EXPECT_EQ(s, 1.0f);
    for (int8_t q : planes) EXPECT_EQ(q, 0);
    for (int isa = VEXO_ISA_SCALAR; isa <= widestIsa(); ++isa) {
      vexo_set_kernel_isa(static_cast<VexoKernelIsa>(isa));
      for (VexoCpuFeatures f : {kDot, kBoth}) {
        VexoMatmulContext context{f, nullptr, 8, 0};
        std::vector<float> y(4 * 16, 7.0f);
        vexo_quant_matmul(&context, &m.view, x.data(), y.data(), 4);
        for (float v : y) EXPECT_EQ(v, 0.0f) << bits << "-bit isa " << isa;
      }
    }
  }
}

TEST_F(QuantMatmulTest, TinyRowUsesTheSmallestNormalScale) {
  std::vector<float> x(4 * 32, 0.0f);
  x[3] = 1e-39f;  // subnormal: 127 x FLT_MIN is far above it
  x[32 + 5] = -3.0f * FLT_MIN;
  x[64] = 127.0f;
  float scales[4];
  std::vector<int8_t> planes(12 * 32);
  vexo_quantize_activations_x4(x.data(), 32, 8, scales, planes.data());
  EXPECT_EQ(scales[0], FLT_MIN);
  EXPECT_EQ(scales[1], FLT_MIN);
  EXPECT_EQ(scales[2], 1.0f);
  EXPECT_EQ(scales[3], 1.0f);
  EXPECT_EQ(planes[32 + 5], -3);  // row 1, plane 0
  EXPECT_EQ(planes[64], 127);
}

TEST_F(QuantMatmulTest, FourBitPlanesHoldEvenInputsFirst) {
  std::vector<float> x(4 * 64, 0.0f);
  for (int c = 0; c < 64; ++c) x[c] = static_cast<float>(c);  // max 63: scale 63/127
  float scales[4];
  std::vector<int8_t> planes(12 * 64);
  vexo_quantize_activations_x4(x.data(), 64, 4, scales, planes.data());
  std::vector<int8_t> natural(12 * 64);
  vexo_quantize_activations_x4(x.data(), 64, 8, scales, natural.data());
  for (int b = 0; b < 2; ++b)
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(planes[b * 32 + k], natural[b * 32 + 2 * k]);
      EXPECT_EQ(planes[b * 32 + 16 + k], natural[b * 32 + 2 * k + 1]);
    }
}

// NaN and infinity never reach a float-to-int conversion: the kernels'
// quantiser counts them as 0, and the multiply sends such calls to the
// float paths, where they propagate into that row's outputs only.
TEST_F(QuantMatmulTest, NonFiniteActivations) {
  const float bad[] = {NAN, INFINITY, -INFINITY};
  for (float v : bad) {
    std::vector<float> x = randomActivations(4, 64, 5);
    std::vector<float> cleaned = x;
    x[64 + 9] = v;
    cleaned[64 + 9] = 0.0f;
    float scales[4], cleanScales[4];
    std::vector<int8_t> planes(12 * 64), cleanPlanes(12 * 64);
    vexo_quantize_activations_x4(x.data(), 64, 8, scales, planes.data());
    vexo_quantize_activations_x4(cleaned.data(), 64, 8, cleanScales, cleanPlanes.data());
    EXPECT_EQ(0, std::memcmp(scales, cleanScales, sizeof scales));
    EXPECT_EQ(planes, cleanPlanes);

    for (int32_t bits : {8, 4}) {
      QuantTestMatrix m(8, 64, bits, 9);
      for (int32_t n : {1, 2, 4}) {
        std::vector<float> xs(x.begin(), x.begin() + n * 64);
        if (n == 1) xs[9] = v;
        const int32_t badRow = n == 1 ? 0 : 1;
        std::vector<float> tile(static_cast<size_t>(VEXO_QUANT_TILE_ROWS) * 64);
        VexoMatmulContext context{kBoth, tile.data(), 8, 64};
        ASSERT_NE(vexo_quant_matmul_path(&context, &m.view, n), VEXO_PATH_FALLBACK);
        std::vector<float> y(static_cast<size_t>(n) * 8);
        vexo_quant_matmul(&context, &m.view, xs.data(), y.data(), n);
        Reference ref{m, xs, n};
        for (int32_t i = 0; i < n; ++i)
          for (int32_t r = 0; r < 8; ++r) {
            float out = y[static_cast<size_t>(i) * 8 + r];
            if (i == badRow) {
              if (m.weight(r, 9) != 0.0) {
                EXPECT_FALSE(std::isfinite(out)) << bits << "-bit n=" << n;
              }
            } else {
              EXPECT_NEAR(out, ref.exact(i, r), ref.bound(i, r, false));
            }
          }
      }
    }
  }
}

TEST_F(QuantMatmulTest, OverwritesAndLeavesOtherMemoryAlone) {
  QuantTestMatrix m(4, 32, 4, 2);
  std::vector<float> x = randomActivations(1, 32, 3);
  std::vector<float> y(4 + 2, -1.0f);
  VexoMatmulContext context{kNone, nullptr, 8, 0};
  vexo_quant_matmul(&context, &m.view, x.data(), y.data() + 1, 1);
  EXPECT_EQ(y.front(), -1.0f);
  EXPECT_EQ(y.back(), -1.0f);
  vexo_quant_matmul(&context, &m.view, x.data(), y.data() + 1, 0);  // n < 1: nothing
  EXPECT_EQ(y.back(), -1.0f);
}

}  // namespace
}  // namespace vexo::test

// The vector activation quantiser and the vector dequantisation of the
// fallback against the portable code, byte for byte: ties, non-finite
// values, tiny rows, tails past the last block of 32.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "QuantTestMatrix.h"
#include "vexo_modelengine.h"

namespace vexo::test {
namespace {

VexoKernelIsa widestQuantizerIsa() { return vexo_set_kernel_isa(VEXO_ISA_AVX512); }

class ActivationQuantizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (widestQuantizerIsa() == VEXO_ISA_SCALAR) GTEST_SKIP() << "no vector code on this processor";
  }
  void TearDown() override { vexo_set_kernel_isa(VEXO_ISA_AVX512); }
};

struct Quantized {
  float scales[4];
  std::vector<int8_t> planes;
};

Quantized quantize(VexoKernelIsa isa, const std::vector<float>& x, int32_t cols, int32_t bits) {
  vexo_set_kernel_isa(isa);
  Quantized q;
  q.planes.assign(static_cast<size_t>(12) * cols, 99);
  vexo_quantize_activations_x4(x.data(), cols, bits, q.scales, q.planes.data());
  return q;
}

// Rows that stress the rounding: row 0 random, row 1 exact ties of every
// plane (halves of the scale, and halves of its 254th parts), row 2 with
// non-finite values among large ones, row 3 tiny (subnormal scale floor).
std::vector<float> hardRows(int32_t cols, uint32_t seed) {
  std::vector<float> x = randomActivations(4, cols, seed, 20.0f);
  // Row 1's largest magnitude is 127, so its scale is 1 and k + 0.5 is a
  // tie of plane 0.
  for (int32_t c = 0; c < cols; ++c) {
    float v = static_cast<float>(c % 255 - 127);
    if (c % 3 == 1) v += 0.5f;
    if (c % 3 == 2) v += 0.5f / 254.0f;
    if (c % 7 == 3) v = -static_cast<float>(c % 127) - 0.5f;
    x[cols + c] = c == 0 ? 127.0f : v;
  }
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 1e30f, -3e29f};
  for (int32_t c = 0; c < cols; ++c)
    if (c % 5 == 0) x[2 * cols + c] = specials[(c / 5) % 6];
  for (int32_t c = 0; c < cols; ++c) x[3 * cols + c] = x[c] * 1e-40f;
  return x;
}

TEST_F(ActivationQuantizerTest, VectorQuantiserEqualsThePortableOne) {
  const int32_t widths[] = {16, 32, 48, 80, 256, 1000, 2048};
  uint32_t seed = 40;
  for (int32_t bits : {8, 4})
    for (int32_t cols : widths) {
      if (bits == 4 && cols % 32 != 0) continue;
      const std::vector<float> x = hardRows(cols, ++seed);
      const Quantized portable = quantize(VEXO_ISA_SCALAR, x, cols, bits);
      for (int isa = VEXO_ISA_AVX2; isa <= widestQuantizerIsa(); ++isa) {
        const Quantized vector = quantize(static_cast<VexoKernelIsa>(isa), x, cols, bits);
        EXPECT_EQ(0, std::memcmp(vector.scales, portable.scales, sizeof portable.scales))
            << bits << "-bit cols " << cols << " isa " << isa;
        EXPECT_EQ(vector.planes, portable.planes) << bits << "-bit cols " << cols << " isa " << isa;
      }
    }
}

// Every value of the grid s * k / 254^2 for the scale 1: each is a tie or
// an exact value in some plane.
TEST_F(ActivationQuantizerTest, FineGridRoundsAlike) {
  const int32_t cols = 2048;
  std::vector<float> x(4 * cols);
  for (int32_t i = 0; i < 4 * cols; ++i) x[i] = static_cast<float>(i - 2 * cols) * (0.5f / 254.0f) + 0.25f * (i % 4);
  for (int32_t i = 0; i < 4; ++i) x[static_cast<size_t>(i) * cols] = 127.0f;
  const Quantized portable = quantize(VEXO_ISA_SCALAR, x, cols, 8);
  const Quantized vector = quantize(widestQuantizerIsa(), x, cols, 8);
  EXPECT_EQ(0, std::memcmp(vector.scales, portable.scales, sizeof portable.scales));
  EXPECT_EQ(vector.planes, portable.planes);
}

// The fallback dequantises through vector code: same tile, same BLAS call,
// so the outputs are the same bits.
TEST_F(ActivationQuantizerTest, FallbackOutputsAreTheSameOnEveryInstructionSet) {
  struct Shape {
    int32_t bits, rows, cols, n;
  } shapes[] = {{8, 300, 72, 5}, {8, 40, 13, 2}, {4, 260, 64, 3}, {4, 17, 96, 9}};
  uint32_t seed = 70;
  for (const Shape& s : shapes) {
    QuantTestMatrix m(s.rows, s.cols, s.bits, ++seed);
    ASSERT_TRUE(m.ok);
    const std::vector<float> x = randomActivations(s.n, s.cols, ++seed);
    std::vector<float> tile(static_cast<size_t>(VEXO_QUANT_TILE_ROWS) * s.cols);
    VexoMatmulContext context{0, tile.data(), 8, s.cols};
    auto run = [&](VexoKernelIsa isa) {
      vexo_set_kernel_isa(isa);
      std::vector<float> y(static_cast<size_t>(s.n) * s.rows);
      vexo_quant_matmul_fallback(&context, &m.view, x.data(), y.data(), s.n);
      return y;
    };
    const std::vector<float> portable = run(VEXO_ISA_SCALAR);
    for (int isa = VEXO_ISA_AVX2; isa <= widestQuantizerIsa(); ++isa) {
      const std::vector<float> vector = run(static_cast<VexoKernelIsa>(isa));
      EXPECT_EQ(0, std::memcmp(vector.data(), portable.data(), portable.size() * sizeof(float)))
          << s.bits << "-bit " << s.rows << "x" << s.cols << " isa " << isa;
    }
  }
}

}  // namespace
}  // namespace vexo::test

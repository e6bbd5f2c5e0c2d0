// Views of quantised matrices: lengths, truncation, and the probe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/TempDir.h"
#include "vexo_modelengine.h"

extern "C" int openblas_get_parallel(void);

namespace vexo::test {
namespace {

struct ReadCase {
  const char* what;
  int32_t rows, cols, bits;
  int64_t available;  // bytes after the cursor
  int expected;
  bool scales, data, blocks;  // which pointers are set afterwards
  int64_t advance;
};

// 8-bit 3x5: 12 scale bytes, 15 weight bytes. 4-bit 2x64: 2 x 2 x 18 bytes.
const ReadCase kReads[] = {
    {"8-bit whole", 3, 5, 8, 27, 1, true, true, false, 27},
    {"8-bit with bytes after", 3, 5, 8, 40, 1, true, true, false, 27},
    {"8-bit one weight byte short", 3, 5, 8, 26, 0, true, false, false, 12},
    {"8-bit one scale byte short", 3, 5, 8, 11, 0, false, false, false, 0},
    // 4x1: 16 scale bytes, 4 weight bytes; the weights alone would fit
    {"8-bit scales cut, weights fit", 4, 1, 8, 15, 0, false, true, false, 4},
    {"8-bit empty file", 3, 5, 8, 0, 0, false, false, false, 0},
    {"8-bit no rows", 0, 5, 8, 0, 1, true, true, false, 0},
    {"4-bit whole", 2, 64, 4, 72, 1, false, false, true, 72},
    {"4-bit one byte short", 2, 64, 4, 71, 0, false, false, false, 0},
    {"bits 16", 2, 64, 16, 1000, 0, false, false, false, 0},
    {"bits 0", 2, 64, 0, 1000, 0, false, false, false, 0},
    {"negative rows", -1, 64, 8, 1000, 0, false, false, false, 0},
};

TEST(QuantMatrixReaderTest, TakesExactlyTheMatrixOrFails) {
  for (const ReadCase& c : kReads) {
    std::vector<uint8_t> file(static_cast<size_t>(c.available) + 1);
    const uint8_t* start = file.data() + 1;  // unaligned on purpose
    const uint8_t* cursor = start;
    VexoQuantMatrix view{};
    std::memset(&view, 0, sizeof view);
    EXPECT_EQ(vexo_quant_matrix_read(&cursor, start + c.available, c.rows, c.cols, c.bits, &view), c.expected)
        << c.what;
    EXPECT_EQ(cursor - start, c.advance) << c.what;
    EXPECT_EQ(view.scales != nullptr, c.scales) << c.what;
    EXPECT_EQ(view.data != nullptr, c.data) << c.what;
    EXPECT_EQ(view.blocks != nullptr, c.blocks) << c.what;
    if (c.expected == 1) {
      EXPECT_EQ(view.rows, c.rows);
      EXPECT_EQ(view.cols, c.cols);
      if (c.bits == 8) {
        EXPECT_EQ(static_cast<const uint8_t*>(view.scales), start);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(view.data), start + 4 * c.rows);
      } else {
        EXPECT_EQ(view.blocks, start);
      }
    }
  }
}

TEST(QuantMatrixReaderTest, FourBitColsNotAMultipleOf32LeaveTheViewUntouched) {
  std::vector<uint8_t> file(4096);
  const uint8_t* cursor = file.data();
  VexoQuantMatrix view{};
  std::memset(&view, 0x5a, sizeof view);
  VexoQuantMatrix before = view;
  EXPECT_EQ(vexo_quant_matrix_read(&cursor, file.data() + file.size(), 2, 48, 4, &view), 0);
  EXPECT_EQ(cursor, file.data());
  EXPECT_EQ(std::memcmp(&view, &before, sizeof view), 0);
}

TEST(QuantMatrixReaderTest, MatricesFollowOneAnother) {
  // An 8-bit 2x3 then a 4-bit 1x32, as a loader takes them in file order.
  std::vector<uint8_t> file(8 + 6 + 18);
  const uint8_t* cursor = file.data();
  const uint8_t* end = file.data() + file.size();
  VexoQuantMatrix a{}, b{};
  ASSERT_EQ(vexo_quant_matrix_read(&cursor, end, 2, 3, 8, &a), 1);
  ASSERT_EQ(vexo_quant_matrix_read(&cursor, end, 1, 32, 4, &b), 1);
  EXPECT_EQ(cursor, end);
  EXPECT_EQ(b.blocks, file.data() + 14);
  EXPECT_EQ(vexo_quant_matrix_read(&cursor, end, 1, 32, 4, &b), 0);
}

TEST(QuantMatrixReaderTest, HugeShapesDoNotWrap) {
  std::vector<uint8_t> file(64);
  const uint8_t* cursor = file.data();
  VexoQuantMatrix view{};
  // 2^31-1 squared needs 64-bit sizes; in 32 bits it would wrap to a small number.
  EXPECT_EQ(vexo_quant_matrix_read(&cursor, file.data() + file.size(), 0x7fffffff, 0x7fffffe0, 4, &view), 0);
  EXPECT_EQ(vexo_quant_matrix_read(&cursor, file.data() + file.size(), 65536, 65537, 8, &view), 0);
}

TEST(CpuProbeTest, ReportsOnlyKnownFlagsAndObeysTheOverride) {
  VexoCpuFeatures detected;
  {
    ScopedEnv automatic("VEXO_CPU_FEATURES", std::nullopt);
    detected = vexo_probe_cpu_features();
  }
  EXPECT_EQ(detected & ~(VEXO_CPU_DOT | VEXO_CPU_MATRIX), 0u);
  struct {
    const char* value;
    VexoCpuFeatures expected;
  } cases[] = {
      {"none", 0},
      {"dot", detected & VEXO_CPU_DOT},
      {"matrix", detected},  // never more than the processor has
      {"auto", detected},
      {"bogus", detected},
  };
  for (const auto& c : cases) {
    ScopedEnv force("VEXO_CPU_FEATURES", std::string(c.value));
    EXPECT_EQ(vexo_probe_cpu_features(), c.expected) << c.value;
  }
#if defined(__x86_64__)
  // Every x86-64 kernel the probe allows must be one the processor runs.
  if (detected & VEXO_CPU_MATRIX) {
    EXPECT_TRUE(__builtin_cpu_supports("avx512vnni"));
    EXPECT_TRUE(__builtin_cpu_supports("avx512bw"));
  }
  if (detected & VEXO_CPU_DOT) {
    EXPECT_TRUE(__builtin_cpu_supports("avx2"));
  }
#endif
}

TEST(CpuProbeTest, KernelIsaNeverExceedsTheProcessor) {
  VexoKernelIsa widest = vexo_set_kernel_isa(VEXO_ISA_AVX512);
  VexoCpuFeatures hw = vexo_probe_cpu_features();
#if defined(__x86_64__)
  if (std::getenv("VEXO_CPU_FEATURES") == nullptr) {
    EXPECT_EQ(widest, (hw & VEXO_CPU_MATRIX) ? VEXO_ISA_AVX512 : (hw & VEXO_CPU_DOT) ? VEXO_ISA_AVX2 : VEXO_ISA_SCALAR);
  }
#else
  (void)hw;
  EXPECT_EQ(widest, VEXO_ISA_SCALAR);
#endif
  EXPECT_EQ(vexo_set_kernel_isa(VEXO_ISA_SCALAR), VEXO_ISA_SCALAR);
  EXPECT_EQ(vexo_set_kernel_isa(VEXO_ISA_AVX512), widest);
}

// The engine starts no threads: the BLAS it links is the serial build.
TEST(CpuProbeTest, BlasIsSerial) { EXPECT_EQ(openblas_get_parallel(), 0); }

}  // namespace
}  // namespace vexo::test

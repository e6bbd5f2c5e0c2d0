// The quantised multiply per path against OpenBLAS sgemm on the same float
// shape, one thread. Release build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_modelengine
//   build-rel/bench/vexo_bench_modelengine
#include <benchmark/benchmark.h>
#include <cblas.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchContext.h"
#include "vexo_modelengine.h"

namespace {

// A random matrix in file layout (weights are random bytes; 4-bit block
// scales a fixed 2^-7 so no value is NaN).
struct BenchMatrix {
  std::vector<uint8_t> bytes;
  VexoQuantMatrix view{};
  BenchMatrix(int32_t rows, int32_t cols, int32_t bits) {
    std::mt19937 rng(7);
    size_t size = bits == 8 ? 4 * static_cast<size_t>(rows) + static_cast<size_t>(rows) * cols
                            : static_cast<size_t>(rows) * (cols / 32) * 18;
    bytes.resize(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    if (bits == 8) {
      for (int32_t r = 0; r < rows; ++r) {
        float s = 0.01f;
        std::memcpy(bytes.data() + 4 * r, &s, 4);
      }
    } else {
      for (size_t b = 0; b < bytes.size(); b += 18) {
        bytes[b] = 0x00;
        bytes[b + 1] = 0x20;
      }
    }
    const uint8_t* cursor = bytes.data();
    vexo_quant_matrix_read(&cursor, bytes.data() + bytes.size(), rows, cols, bits, &view);
  }
};

std::vector<float> activations(int32_t n, int32_t cols) {
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(n) * cols);
  for (auto& v : x) v = d(rng);
  return x;
}

// What a multiply of n rows runs under the given instruction set cap: the
// dispatcher's path and the kernels it calls, e.g. "int8-x4: x4 avx512"; the
// 8-bit 4-row path leaves rows beyond a multiple of four to the dot kernel.
std::string kernelsRun(const VexoMatmulContext& context, const VexoQuantMatrix& m, int32_t n, VexoKernelIsa isa) {
  const std::string x4 = std::string("x4 ") + vexo::bench::kernelIsaName(isa);
  const std::string dot = std::string("dot ") + vexo::bench::kernelIsaName(vexo::bench::dotKernelIsa(isa));
  const VexoMatmulPath path = vexo_quant_matmul_path(&context, &m, n);
  std::string kernels;
  switch (path) {
    case VEXO_PATH_INT8_X4:
      kernels = n < 4 ? dot : n % 4 == 0 ? x4 : x4 + " + " + dot;
      break;
    case VEXO_PATH_INT8_DOT:
    case VEXO_PATH_INT4_DOT:
      kernels = dot;
      break;
    case VEXO_PATH_INT4_X4:
      kernels = x4;
      break;
    case VEXO_PATH_FLOAT_ROW:
      return vexo::bench::matmulPathName(path);
    case VEXO_PATH_FALLBACK:
      kernels = "sgemm";
      break;
  }
  return std::string(vexo::bench::matmulPathName(path)) + ": " + kernels;
}

void report(benchmark::State& state, int32_t rows, int32_t cols, int32_t n, double weightBytes) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * rows * cols * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weightGB/s"] = benchmark::Counter(weightBytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Args: rows, cols, n, bits, mode (0: the dispatcher with this processor's
// features, 1: dispatcher without features, i.e. the fallback or the float
// row, 2: portable kernels with the processor's features, 3: the dot kernel
// on each group of four rows and on the rest, 8-bit only: what the
// dispatcher would run if the processor had the matrix feature and the
// 4-row kernel were no faster than the dot kernel, as on AVX2).
void BM_QuantMatmul(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0)), cols = static_cast<int32_t>(state.range(1));
  const auto n = static_cast<int32_t>(state.range(2)), bits = static_cast<int32_t>(state.range(3));
  const auto mode = state.range(4);
  BenchMatrix m(rows, cols, bits);
  std::vector<float> x = activations(n, cols), y(static_cast<size_t>(n) * rows);
  std::vector<float> tile(static_cast<size_t>(VEXO_QUANT_TILE_ROWS) * cols);
  VexoMatmulContext context{mode == 1 ? 0 : vexo_probe_cpu_features(), tile.data(), 8, cols};
  const VexoKernelIsa isa = vexo_set_kernel_isa(mode == 2 ? VEXO_ISA_SCALAR : VEXO_ISA_AVX512);
  if (mode == 3) {
    if ((context.features & VEXO_CPU_DOT) == 0 || bits != 8) {
      state.SkipWithError("needs the dot-product feature and 8-bit weights");
      return;
    }
    state.SetLabel(std::string("dot in groups of four: dot ") +
                   vexo::bench::kernelIsaName(vexo::bench::dotKernelIsa(isa)));
  } else {
    state.SetLabel(kernelsRun(context, m.view, n, isa));
  }
  for (auto _ : state) {
    if (mode == 3) {
      for (int32_t i = 0; i < n; i += 4)
        vexo_quant_matmul_dot(&m.view, x.data() + static_cast<std::ptrdiff_t>(i) * cols,
                              y.data() + static_cast<std::ptrdiff_t>(i) * rows, std::min(4, n - i));
    } else {
      vexo_quant_matmul(&context, &m.view, x.data(), y.data(), n);
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  vexo_set_kernel_isa(VEXO_ISA_AVX512);
  report(state, rows, cols, n, static_cast<double>(m.bytes.size()));
}

// Args: rows, cols, n: sgemm on float weights of the same shape.
void BM_Sgemm(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0)), cols = static_cast<int32_t>(state.range(1));
  const auto n = static_cast<int32_t>(state.range(2));
  std::vector<float> w = activations(rows, cols), x = activations(n, cols), y(static_cast<size_t>(n) * rows);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, rows, cols, 1.0f, x.data(), cols, w.data(), cols, 0.0f,
                y.data(), rows);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  report(state, rows, cols, n, 4.0 * rows * cols);
}

// Every quantised case right beside the sgemm of its shape, so that a
// change in the machine's load meets both alike.
void registerMatmulCases() {
  const int64_t dims[][2] = {{512, 512}, {1536, 512}, {512, 1536}, {12288, 512}};
  for (const auto& d : dims)
    for (int64_t n : {1, 4, 8}) {
      for (int64_t bits : {8, 4})
        for (int64_t mode : {0, 1, 2, 3}) {
          if (mode == 3 && (bits != 8 || n <= 4)) continue;
          benchmark::RegisterBenchmark("BM_QuantMatmul", BM_QuantMatmul)
              ->ArgNames({"rows", "cols", "n", "bits", "mode"})
              ->Args({d[0], d[1], n, bits, mode});
        }
      benchmark::RegisterBenchmark("BM_Sgemm", BM_Sgemm)->ArgNames({"rows", "cols", "n"})->Args({d[0], d[1], n});
    }
}

// The six multiplies of one pinyin decoder layer in a beam step (width 256,
// key/value width 128, feed-forward 768): four activation rows each, as the
// search runs them. Args: mode as above.
void BM_DecoderLayerStep(benchmark::State& state) {
  const auto mode = state.range(0);
  const int32_t shapes[][2] = {{512, 256}, {256, 256}, {256, 256}, {256, 256}, {1536, 256}, {256, 768}};
  std::vector<BenchMatrix> matrices;
  matrices.reserve(6);
  double weights = 0, flops = 0;
  for (const auto& shape : shapes) {
    matrices.emplace_back(shape[0], shape[1], 8);
    weights += static_cast<double>(matrices.back().bytes.size());
    flops += 2.0 * shape[0] * shape[1] * 4;
  }
  std::vector<float> x = activations(4, 768), y(4 * 1536);
  std::vector<float> tile(static_cast<size_t>(VEXO_QUANT_TILE_ROWS) * 768);
  VexoMatmulContext context{mode == 1 ? 0 : vexo_probe_cpu_features(), tile.data(), 4, 768};
  const VexoKernelIsa isa = vexo_set_kernel_isa(mode == 2 ? VEXO_ISA_SCALAR : VEXO_ISA_AVX512);
  std::vector<std::string> runs;
  for (const BenchMatrix& m : matrices) {
    std::string run = kernelsRun(context, m.view, 4, isa);
    if (std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(std::move(run));
  }
  std::string label;
  for (const std::string& run : runs) label += (label.empty() ? "" : ", ") + run;
  state.SetLabel(label);
  for (auto _ : state) {
    for (const BenchMatrix& m : matrices) vexo_quant_matmul(&context, &m.view, x.data(), y.data(), 4);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  vexo_set_kernel_isa(VEXO_ISA_AVX512);
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weightGB/s"] = benchmark::Counter(weights * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecoderLayerStep)->ArgNames({"mode"})->Arg(0)->Arg(1)->Arg(2);


#if defined(__x86_64__)
// The single-core single-precision FMA peak: ten independent 8-lane chains,
// enough to hide the instruction's latency.
__attribute__((target("avx2,fma"), noinline)) float fmaPeakLoop(long rounds) {
  __m256 acc[10];
  for (auto& a : acc) a = _mm256_set1_ps(1.0f);
  const __m256 mul = _mm256_set1_ps(0.999999f);
  const __m256 add = _mm256_set1_ps(1e-7f);
  for (long i = 0; i < rounds; ++i) {
    for (auto& a : acc) a = _mm256_fmadd_ps(a, mul, add);
  }
  __m256 sum = acc[0];
  for (int i = 1; i < 10; ++i) sum = _mm256_add_ps(sum, acc[i]);
  return _mm256_cvtss_f32(sum);
}

void BM_FmaPeak(benchmark::State& state) {
  if (!__builtin_cpu_supports("fma") || !__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2 FMA on this processor");
    return;
  }
  constexpr long kRounds = 1 << 20;
  for (auto _ : state) {
    long rounds = kRounds;
    benchmark::DoNotOptimize(rounds);  // keeps the call inside the timed loop
    benchmark::DoNotOptimize(fmaPeakLoop(rounds));
  }
  // Each round: 10 FMAs of 8 lanes, 2 floating-point operations each.
  state.counters["GFLOP/s"] =
      benchmark::Counter(kRounds * 10.0 * 8 * 2 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FmaPeak);
#endif

}  // namespace

int main(int argc, char** argv) {
  registerMatmulCases();
  return vexo::bench::runWithContext(argc, argv);
}

// Latency of scoring 8 two-character candidates after a 64-character
// context with a ~6 MB current-format teacher: warm (the context is cached)
// and cold (every iteration brings a new context). Release build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_teacher
//   build-rel/bench/vexo_bench_teacher
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchContext.h"
#include "BenchModels.h"
#include "ModelWriter.h"
#include "vexo_modelengine.h"

namespace {

constexpr size_t kContext = 64;
constexpr size_t kCandidates = 8;
constexpr size_t kStride = 2;

// One model for the whole run, written to a temporary file and loaded.
VexoTeacherModel* model() {
  static VexoTeacherModel* loaded = [] {
    const auto bytes = vexo::bench::realSizeTeacher();
    char path[] = "/tmp/vexo-bench-teacher-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    ::close(fd);
    vexo::modelwriter::writeFile(path, bytes);
    VexoTeacherModel* m = vexo_lm_load(path);
    ::unlink(path);
    if (m == nullptr) std::abort();
    // Standard error, so that JSON output on standard output stays valid.
    std::fprintf(stderr, "teacher model: %zu bytes, 4 layers, width 256\n", bytes.size());
    return m;
  }();
  return loaded;
}

void score(benchmark::State& state, bool cold) {
  VexoTeacherModel* m = model();
  std::vector<int32_t> context(kContext);
  for (size_t i = 0; i < kContext; ++i) context[i] = static_cast<int32_t>(100 + i);
  std::vector<int32_t> candidates(kCandidates * kStride);
  std::vector<int32_t> lengths(kCandidates, static_cast<int32_t>(kStride));
  for (size_t i = 0; i < candidates.size(); ++i) candidates[i] = static_cast<int32_t>(500 + i);
  std::vector<float> scores(kCandidates);
  int32_t next = 3000;
  for (auto _ : state) {
    // A changed first token defeats both context caches.
    if (cold) context[0] = next++;
    if (!vexo_lm_score(m, context.data(), context.size(), candidates.data(), lengths.data(),
                       kCandidates, kStride, scores.data(), nullptr, 0)) {
      vexo::bench::fail(state, "vexo_lm_score failed");
      break;
    }
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetLabel(vexo::bench::engineLabel() + "; " + vexo::bench::pathsLabel(8));
}

void BM_ScoreWarm(benchmark::State& state) { score(state, false); }
void BM_ScoreCold(benchmark::State& state) { score(state, true); }

BENCHMARK(BM_ScoreWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreCold)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vexo::bench::runWithContext(argc, argv); }

// Latency of vexo_keyrec_propose on the models the build generates from
// Debian's Rime data (the ones the application ships), for typed codes of 6,
// 20 and 64 letters, in both layouts. Goal: under 2 ms for a 20-letter code.
// Release build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_keyrec
//   build-rel/bench/vexo_bench_keyrec
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchContext.h"
#include "vexo_modelengine.h"

namespace {

// One context for the whole run, from the staged models.
VexoKeyRecoveryContext* context() {
  static VexoKeyRecoveryContext* loaded = [] {
    const std::filesystem::path folder = std::filesystem::path(VEXO_STAGED_RESOURCES_DIR) / "Models";
    VexoKeyRecoveryContext* c =
        vexo_keyrec_create((folder / "phonetic.bin").c_str(), (folder / "characters.bin").c_str());
    if (c == nullptr) {
      std::fprintf(stderr, "no key-recovery models in %s\n", folder.c_str());
      std::exit(1);
    }
    return c;
  }();
  return loaded;
}

void propose(benchmark::State& state, const char* code, int32_t alternative) {
  VexoKeyRecoveryContext* c = context();
  VexoKeyRecoveryProposals proposals;
  for (auto _ : state) {
    if (vexo_keyrec_propose(c, code, alternative, &proposals) != 1) vexo::bench::fail(state, "refused");
    benchmark::DoNotOptimize(proposals);
  }
  state.SetLabel(std::to_string(std::string(code).size()) + " letters, " +
                 std::to_string(proposals.shortlist_count) + " shortlisted");
}

// 6, 20 and 64 letters.
BENCHMARK_CAPTURE(propose, full6, "woaini", 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(propose, full20, "zhongguorenminndaxue", 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(propose, full64, "nihaozhonggouwomenyiqiqushangxuejintiantianqihenhaoxiexiedajiaya", 0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(propose, xiaohe6, "woaini", 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(propose, xiaohe20, "vsgorfminndaxtvsgoni", 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(propose, xiaohe64, "nihcvsgowomfyiqiqbuhlxtjbtmtmqihfhcxpxpdajwnihcvsgowomfyiqiqbuhl", 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vexo::bench::runWithContext(argc, argv); }

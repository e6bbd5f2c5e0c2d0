// Latency of vexo_keyrec_propose on models generated from Debian's Rime
// data, for typed codes of 6, 20 and 64 letters, in both layouts. Goal:
// under 2 ms for a 20-letter code. Release build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_keyrec
//   build-rel/bench/vexo_bench_keyrec
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "BenchContext.h"
#include "KeyRecoveryModelGenerator.h"
#include "vexo_modelengine.h"

namespace {

// One context for the whole run, from models generated into a temporary
// folder.
VexoKeyRecoveryContext* context() {
  static VexoKeyRecoveryContext* loaded = [] {
    char pattern[] = "/tmp/vexo-bench-keyrec-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    const std::filesystem::path folder(pattern);
    vexo::modelgen::writeKeyRecoveryModels(vexo::modelgen::RimeDataFiles::in("/usr/share/rime-data"), folder);
    VexoKeyRecoveryContext* c =
        vexo_keyrec_create((folder / "phonetic.bin").c_str(), (folder / "characters.bin").c_str());
    std::filesystem::remove_all(folder);
    if (c == nullptr) std::abort();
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

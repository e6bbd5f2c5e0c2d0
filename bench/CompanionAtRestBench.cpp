// What the running companion costs while nobody composes: the whole
// application in the real stack (CompanionStack: Fcitx5 with Rime on a
// private session bus, Xvfb, all four features switched on), left alone
// for a minute after its start.
//
// Goals: at most 0.1% of a core ("cpu_percent", this process, all
// threads), and no new session-bus connection after start-up
// ("new_bus_connections": connections the private bus accepted meanwhile,
// counted by its unique names, the asking one left out). For the record:
// resident memory with everything on ("rss_on_mb") and after every feature
// was switched off again ("rss_off_mb"), when a switched-off feature's
// memory should be given back.
#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <string>

#include "BenchContext.h"
#include "CompanionStack.h"
#include "kit/PrivateSessionBus.h"

namespace {

using namespace std::chrono_literals;

// How long the companion is watched at rest, and how long start-up and
// switching off are given to settle; a check run (--smoke) only sees that
// it works. Set by main before any case runs.
std::chrono::milliseconds resting{60s};
std::chrono::milliseconds settling{10s};

void BM_AtRest(benchmark::State& state) {
  if (const std::string why = vexo::bench::companionStackUnavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  try {
    vexo::bench::CompanionStack stack;
    stack.startApplication();
    // The start's work on workers (the recognizer's warm-up, the models'
    // loading, the first questions to Fcitx5) ends first.
    vexo::bench::CompanionStack::spin(settling);
    for (auto _ : state) {
      const double rssOn = vexo::bench::CompanionStack::residentMegabytes();
      const std::uint64_t connectionsBefore = vexo::test::sessionBusConnectionCount();
      const double cpuBefore = vexo::bench::CompanionStack::processorSeconds();
      const auto start = std::chrono::steady_clock::now();
      vexo::bench::CompanionStack::spin(resting);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = vexo::bench::CompanionStack::processorSeconds() - cpuBefore;
      const std::uint64_t connectionsAfter = vexo::test::sessionBusConnectionCount();
      state.SetIterationTime(wall);

      stack.switchEverythingOff();
      vexo::bench::CompanionStack::spin(settling);
      state.counters["cpu_percent"] = cpu / wall * 100;
      state.counters["new_bus_connections"] = static_cast<double>(connectionsAfter - connectionsBefore - 1);
      state.counters["rss_on_mb"] = rssOn;
      state.counters["rss_off_mb"] = vexo::bench::CompanionStack::residentMegabytes();
    }
  } catch (const std::exception& error) {
    vexo::bench::fail(state, error.what());
  }
}

BENCHMARK(BM_AtRest)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (vexo::bench::smokeRun(argc, argv)) {
    resting = 2s;
    settling = 1s;
  }
  return vexo::bench::runWithContext(argc, argv);
}

// How long the companion's main thread, which runs the window and every
// controller, is kept from its queue: a timer on the main queue that asks
// to run every 10 ms measures its own lateness (StallProbe), through the
// start of the whole application in the real stack (CompanionStack: Fcitx5
// with Rime on a private session bus, Xvfb with text on the screen, all
// four features on) and then through a composing session, keys typed
// through Fcitx5 while screen words read the screen.
//
// Goal: the longest stall under 50 ms in both ("startup_stall_ms",
// "composing_stall_ms": the lateness the main thread's own work caused,
// without the time it waited for a processor on a loaded machine). For the
// record: the lateness as measured ("startup_lateness_ms",
// "composing_lateness_ms") and the processor time of the companion per
// second of composing ("composing_cpu_percent").
#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "BenchContext.h"
#include "CompanionStack.h"
#include "app/Application.h"
#include "support/File.h"

namespace {

using namespace std::chrono_literals;

// How long the session composes, and how long start-up is given; a check
// run (--smoke) only sees that it works. Set by main before any case runs.
std::chrono::milliseconds composing{30s};
std::chrono::milliseconds settling{10s};

double milliseconds(std::chrono::microseconds time) { return static_cast<double>(time.count()) / 1000.0; }

void BM_MainThreadStall(benchmark::State& state) {
  if (const std::string why = vexo::bench::companionStackUnavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  try {
    vexo::bench::CompanionStack stack;
    for (auto _ : state) {
      // The main queue exists once the application does; armed before the
      // start sequence, the probe's first lateness is that sequence itself.
      stack.createApplication();
      vexo::bench::StallProbe probe;
      const auto start = std::chrono::steady_clock::now();
      stack.application().start();
      vexo::bench::CompanionStack::spin(settling);
      const auto startup = probe.longest();
      const auto startupLateness = probe.longestLateness();

      // Fcitx5 takes up the translator the start installed.
      stack.redeploy();
      probe.reset();
      const double cpuBefore = vexo::bench::CompanionStack::processorSeconds();
      const auto began = std::chrono::steady_clock::now();
      const auto read = [&] {
        const std::optional<std::string> words = vexo::file::readFile(stack.wordsFile(), 1 << 20);
        return words && words->find("helloworld\t") != std::string::npos;
      };
      // One composition, a key pair every half second, for the time asked
      // and at least until the screen was read (a loaded machine recognises
      // slowly): the session then did what it measures.
      stack.type("pk");
      const auto limit = began + composing + 120s;
      while (std::chrono::steady_clock::now() - began < composing ||
             (!read() && std::chrono::steady_clock::now() < limit)) {
        vexo::bench::CompanionStack::spin(500ms);
        stack.type("mu");
      }
      stack.waitForTyping();
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const double cpu = vexo::bench::CompanionStack::processorSeconds() - cpuBefore;
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!read()) {
        const std::string why = "the screen's words never reached the words file (" + stack.screenWordsState() + ")";
        vexo::bench::fail(state, why.c_str());
        return;
      }
      state.counters["startup_stall_ms"] = milliseconds(startup);
      state.counters["startup_lateness_ms"] = milliseconds(startupLateness);
      state.counters["composing_stall_ms"] = milliseconds(probe.longest());
      state.counters["composing_lateness_ms"] = milliseconds(probe.longestLateness());
      state.counters["composing_cpu_percent"] = cpu / wall * 100;
    }
  } catch (const std::exception& error) {
    vexo::bench::fail(state, error.what());
  }
}

BENCHMARK(BM_MainThreadStall)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (vexo::bench::smokeRun(argc, argv)) {
    composing = 4s;
    settling = 2s;
  }
  return vexo::bench::runWithContext(argc, argv);
}

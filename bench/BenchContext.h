// What every benchmark program prints before its table: the processor, its
// vector extensions and the kernels the model engine picks on it. Figures
// from a machine with AVX-512 VNNI and from one with only AVX2 differ
// several-fold, so every run says which machine it came from.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "vexo_modelengine.h"

namespace vexo::bench {

// Runs the registered Google Benchmark cases with the processor lines in the
// context block (console header and the JSON "context" object). Takes the
// usual --benchmark_* flags; an unknown flag prints usage and returns 1.
// Returns 1 when a case called fail(), else 0 (a case that only skips itself,
// say for a missing instruction set, is no failure). Call once, from main.
int runWithContext(int argc, char** argv);

// Ends the case as failed: Google Benchmark reports the message in place of
// its figures and runWithContext returns 1, so a quick check run of every
// benchmark notices it. Call from the case's thread; then leave the loop.
void fail(benchmark::State& state, const char* message);

// True when the command line asks for a quick check run rather than a
// measurement (scripts/bench --smoke passes --benchmark_min_time=0.001):
// cases with a fixed amount of work then do a token amount of it, so that a
// check of every program stays short. Call from main, before runWithContext
// (which consumes the flags), and register such cases from there.
bool smokeRun(int argc, char** argv);

// "scalar", "avx2" or "avx512".
const char* kernelIsaName(VexoKernelIsa isa);

// The instruction set the engine's kernels use by default: the best the
// processor runs. The engine has no read-only query, so this sets the
// process-wide cap back to its default; a case that lowers the cap reads the
// level from vexo_set_kernel_isa instead.
VexoKernelIsa defaultKernelIsa();

// The instruction set of the dot-product kernel under a cap: it has no
// AVX-512 variant, so only the 4-row kernels run AVX-512.
VexoKernelIsa dotKernelIsa(VexoKernelIsa cap);

// A label for a case that runs a whole model: what the engine's probe grants
// a newly loaded model and the kernels' instruction set, e.g.
// "probe dot+matrix, kernels avx512". Models probe when they are loaded, so
// this matches a model loaded in the same process.
std::string engineLabel();

// "int8-x4", "int8-dot", "int4-x4", "int4-dot", "float-row" or "fallback".
const char* matmulPathName(VexoMatmulPath path);

// Which path the multiply of a model with this batch limit takes for each
// number of activation rows, on this processor, for 8-bit and for 4-bit
// weights (shapes every kernel takes), e.g. "8-bit: 1-4 rows int8-dot, 5+
// fallback; 4-bit: 1-4 rows int4-dot, 5+ fallback".
std::string pathsLabel(int32_t batchLimit);

}  // namespace vexo::bench

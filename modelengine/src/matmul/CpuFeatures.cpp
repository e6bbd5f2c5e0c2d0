// Processor probe: which integer kernels this machine can run.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "matmul/Kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#ifndef HWCAP_ASIMDDP
#define HWCAP_ASIMDDP (1UL << 20)
#endif
#ifndef HWCAP2_I8MM
#define HWCAP2_I8MM (1UL << 13)
#endif
#endif

namespace vexo::modelengine {
namespace {

struct Hardware {
  bool dot = false;     // the dot-product kernel's instructions
  bool matrix = false;  // the 4-row kernel's instructions
};

#if defined(__x86_64__)
uint64_t readXcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

Hardware probeHardware() {
  Hardware hw;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return hw;
  bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
  if (!osxsave || !avx) return hw;
  // The instructions exist only if the OS saves their registers on a switch.
  uint64_t xcr0 = readXcr0();
  bool ymmState = (xcr0 & 0x6) == 0x6;
  bool zmmState = ymmState && (xcr0 & 0xe0) == 0xe0;
  if (__get_cpuid_max(0, nullptr) < 7) return hw;
  __cpuid_count(7, 0, a, b, c, d);
  bool avx2 = b & (1u << 5), avx512f = b & (1u << 16), avx512bw = b & (1u << 30),
       avx512vl = b & (1u << 31), avx512vnni = c & (1u << 11);
  hw.dot = ymmState && avx2 && fma && f16c;
  hw.matrix = hw.dot && zmmState && avx512f && avx512bw && avx512vl && avx512vnni;
  return hw;
}
#elif defined(__aarch64__)
Hardware probeHardware() {
  // The kernels are portable C++ on arm64; the flags still follow the
  // processor so that the dispatch matches the models' expectations.
  Hardware hw;
  hw.dot = (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
  hw.matrix = (getauxval(AT_HWCAP2) & HWCAP2_I8MM) != 0;
  return hw;
}
#else
Hardware probeHardware() { return {}; }
#endif

// The kernels' own choice is made once per process: it guards against
// running instructions the processor lacks, whatever a context claims.
const Hardware& hardware() {
  static const Hardware hw = probeHardware();
  return hw;
}

VexoKernelIsa hardwareIsa() {
#if defined(__x86_64__)
  if (hardware().matrix) return VEXO_ISA_AVX512;
  if (hardware().dot) return VEXO_ISA_AVX2;
#endif
  return VEXO_ISA_SCALAR;
}

std::atomic<int> isaCap{VEXO_ISA_AVX512};

}  // namespace

VexoKernelIsa kernelIsa() {
  int cap = isaCap.load(std::memory_order_relaxed);
  int hw = hardwareIsa();
  return static_cast<VexoKernelIsa>(cap < hw ? cap : hw);
}

}  // namespace vexo::modelengine

using namespace vexo::modelengine;

extern "C" VexoCpuFeatures vexo_probe_cpu_features(void) {
  Hardware hw = probeHardware();
  // Testing and measuring may lower the answer, never raise it.
  if (const char* force = std::getenv("VEXO_CPU_FEATURES")) {
    if (std::strcmp(force, "none") == 0) {
      hw.dot = hw.matrix = false;
    } else if (std::strcmp(force, "dot") == 0) {
      hw.matrix = false;
    }
  }
  return (hw.dot ? VEXO_CPU_DOT : 0) | (hw.matrix ? VEXO_CPU_MATRIX : 0);
}

extern "C" VexoKernelIsa vexo_set_kernel_isa(VexoKernelIsa limit) {
  int value = limit < VEXO_ISA_SCALAR ? VEXO_ISA_SCALAR : limit > VEXO_ISA_AVX512 ? VEXO_ISA_AVX512 : limit;
  isaCap.store(value, std::memory_order_relaxed);
  return kernelIsa();
}

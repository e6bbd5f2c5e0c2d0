#include "BenchContext.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::bench {
namespace {

// The extensions the engine's kernels, BLAS or a faster future kernel would
// use, under the kernel's names in /proc/cpuinfo.
std::vector<const char*> relevantFlags() {
#if defined(__x86_64__)
  return {"sse4_2",  "avx",      "avx2",        "fma",      "f16c",     "avx512f",
          "avx512bw", "avx512vl", "avx512_vnni", "avx_vnni", "amx_tile", "amx_int8"};
#elif defined(__aarch64__)
  return {"asimd", "asimddp", "i8mm", "sve", "sve2"};
#else
  return {};
#endif
}

// Cases run one after another on the main thread unless they ask for
// threads; atomic all the same so a threaded case may fail too.
std::atomic<bool> anyFailed{false};

struct CpuInfo {
  std::string model = "unknown";
  std::set<std::string> flags;
  bool flagsRead = false;
};

// The first processor's entry: every core of one machine reports the same.
CpuInfo readCpuInfo() {
  CpuInfo info;
  std::ifstream in("/proc/cpuinfo");
  bool haveModel = false;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
    if (key == "model name" && !haveModel) {
      info.model = value;
      haveModel = true;
    } else if ((key == "flags" || key == "Features") && !info.flagsRead) {
      std::istringstream words(value);
      for (std::string w; words >> w;) info.flags.insert(w);
      info.flagsRead = true;
    }
  }
  return info;
}

std::string flagsLine(const CpuInfo& info) {
  if (!info.flagsRead) return "unknown (no /proc/cpuinfo flags)";
  std::string present, absent;
  for (const char* flag : relevantFlags()) {
    std::string& list = info.flags.count(flag) != 0 ? present : absent;
    if (!list.empty()) list += ' ';
    list += flag;
  }
  if (present.empty()) present = "none of the vector extensions";
  return absent.empty() ? present : present + " (absent: " + absent + ")";
}

std::string probeLine(VexoCpuFeatures features) {
  std::string line = std::string("dot ") + ((features & VEXO_CPU_DOT) != 0 ? "yes" : "no") + ", matrix " +
                     ((features & VEXO_CPU_MATRIX) != 0 ? "yes" : "no");
  // The forcing variable lowers the answer; a run under it says so.
  if (const char* forced = std::getenv("VEXO_CPU_FEATURES")) line += std::string(" (VEXO_CPU_FEATURES=") + forced + ")";
  return line;
}

std::string featuresName(VexoCpuFeatures features) {
  const bool dot = (features & VEXO_CPU_DOT) != 0, matrix = (features & VEXO_CPU_MATRIX) != 0;
  return dot && matrix ? "dot+matrix" : dot ? "dot" : matrix ? "matrix" : "none";
}

}  // namespace

const char* kernelIsaName(VexoKernelIsa isa) {
  switch (isa) {
    case VEXO_ISA_SCALAR:
      return "scalar";
    case VEXO_ISA_AVX2:
      return "avx2";
    case VEXO_ISA_AVX512:
      return "avx512";
  }
  return "unknown";
}

void fail(benchmark::State& state, const char* message) {
  anyFailed.store(true);
  state.SkipWithError(message);
}

VexoKernelIsa defaultKernelIsa() { return vexo_set_kernel_isa(VEXO_ISA_AVX512); }

VexoKernelIsa dotKernelIsa(VexoKernelIsa cap) { return cap < VEXO_ISA_AVX2 ? cap : VEXO_ISA_AVX2; }

std::string engineLabel() {
  return "probe " + featuresName(vexo_probe_cpu_features()) + ", kernels " + kernelIsaName(defaultKernelIsa());
}

bool smokeRun(int argc, char** argv) {
  constexpr std::string_view flag = "--benchmark_min_time=";
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The last occurrence wins, as in the flag parser; "0.001" and "0.001s"
    // both read as seconds, "100x" (an iteration count) is no smoke run.
    if (arg.starts_with(flag)) {
      const std::string value(arg.substr(flag.size()));
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      smoke = end != value.c_str() && (*end == '\0' || *end == 's') && seconds < 0.01;
    }
  }
  return smoke;
}

const char* matmulPathName(VexoMatmulPath path) {
  switch (path) {
    case VEXO_PATH_INT8_X4:
      return "int8-x4";
    case VEXO_PATH_INT8_DOT:
      return "int8-dot";
    case VEXO_PATH_INT4_X4:
      return "int4-x4";
    case VEXO_PATH_INT4_DOT:
      return "int4-dot";
    case VEXO_PATH_FLOAT_ROW:
      return "float-row";
    case VEXO_PATH_FALLBACK:
      return "fallback";
  }
  return "unknown";
}

std::string pathsLabel(int32_t batchLimit) {
  // Views that are only asked for their path, never multiplied: 256 x 256,
  // which every kernel takes.
  static const int8_t weight = 0;
  static const uint8_t block = 0;
  const VexoQuantMatrix eightBit{&weight, &weight, nullptr, 256, 256};
  const VexoQuantMatrix fourBit{nullptr, nullptr, &block, 256, 256};
  const VexoMatmulContext context{vexo_probe_cpu_features(), nullptr, batchLimit, 256};
  std::string label;
  for (const auto& [name, matrix] : {std::pair{"8-bit", &eightBit}, std::pair{"4-bit", &fourBit}}) {
    label += (label.empty() ? "" : "; ") + std::string(name) + ":";
    // Runs of row counts with one path; the last run is open-ended.
    const int32_t last = batchLimit + 1;
    for (int32_t first = 1; first <= last;) {
      const VexoMatmulPath path = vexo_quant_matmul_path(&context, matrix, first);
      int32_t end = first;
      while (end < last && vexo_quant_matmul_path(&context, matrix, end + 1) == path) ++end;
      std::string rows = std::to_string(first);
      if (end == last) rows += "+";
      else if (end > first) rows += "-" + std::to_string(end);
      const char* unit = first != 1 ? " " : end == 1 && end != last ? " row " : " rows ";
      label += (first == 1 ? " " : ", ") + rows + unit + matmulPathName(path);
      first = end + 1;
    }
  }
  return label;
}

int runWithContext(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const CpuInfo cpu = readCpuInfo();
  benchmark::AddCustomContext("cpu_model", cpu.model);
  benchmark::AddCustomContext("cpu_flags", flagsLine(cpu));
  benchmark::AddCustomContext("engine_probe", probeLine(vexo_probe_cpu_features()));
  const VexoKernelIsa isa = defaultKernelIsa();
  std::string isaLine = kernelIsaName(isa);
  if (dotKernelIsa(isa) != isa) isaLine += std::string(" (dot kernel ") + kernelIsaName(dotKernelIsa(isa)) + ")";
  benchmark::AddCustomContext("engine_kernel_isa", isaLine);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return anyFailed.load() ? 1 : 0;
}

}  // namespace vexo::bench

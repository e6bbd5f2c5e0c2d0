// LZFSE encode and decode throughput and compression ratio on Rime text,
// beside zlib at level 6 on the same bytes.
//
// The text is Debian's Rime dictionaries (/usr/share/rime-data/*.dict.yaml,
// in name order) repeated to 1 MiB and 32 MiB: what library packages carry.
// Goals: decode >= 500 MB/s, encode >= 100 MB/s, size within 5% of zlib's.
// Each benchmark reports bytes_per_second (of uncompressed text) and
// "ratio" (compressed / uncompressed).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "BenchContext.h"
#include "library/package/lzfse/Lzfse.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes& rimeText(std::size_t size) {
  static std::map<std::size_t, Bytes> cache;
  Bytes& text = cache[size];
  if (!text.empty()) return text;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/rime-data")) {
    if (entry.path().filename().string().ends_with(".dict.yaml")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  Bytes corpus;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    corpus.insert(corpus.end(), std::istreambuf_iterator<char>(in),
                  std::istreambuf_iterator<char>());
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no Rime dictionaries in /usr/share/rime-data\n");
    std::exit(1);
  }
  while (text.size() < size) {
    const std::size_t n = std::min(corpus.size(), size - text.size());
    text.insert(text.end(), corpus.begin(), corpus.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return text;
}

Bytes lzfseEncode(const Bytes& input) {
  Bytes out(input.size() + input.size() / 16 + 64);
  out.resize(vexo::lzfse::encode(out, input));
  return out;
}

Bytes zlibEncode(const Bytes& input) {
  uLongf size = compressBound(input.size());
  Bytes out(size);
  if (compress2(out.data(), &size, input.data(), input.size(), 6) != Z_OK) std::abort();
  out.resize(size);
  return out;
}

void report(benchmark::State& state, const Bytes& input, std::size_t compressed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(input.size());
}

void BM_LzfseEncode(benchmark::State& state) {
  const Bytes& input = rimeText(static_cast<std::size_t>(state.range(0)));
  Bytes out(input.size() + input.size() / 16 + 64);
  std::size_t size = 0;
  for (auto _ : state) {
    size = vexo::lzfse::encode(out, input);
    benchmark::DoNotOptimize(size);
  }
  if (size == 0) vexo::bench::fail(state, "encode failed");
  report(state, input, size);
}

void BM_LzfseDecode(benchmark::State& state) {
  const Bytes& input = rimeText(static_cast<std::size_t>(state.range(0)));
  const Bytes encoded = lzfseEncode(input);
  Bytes out(input.size());
  for (auto _ : state) {
    const auto produced = vexo::lzfse::decode(out, encoded);
    benchmark::DoNotOptimize(produced);
  }
  if (out != input) vexo::bench::fail(state, "decode mismatch");
  report(state, input, encoded.size());
}

void BM_ZlibEncode(benchmark::State& state) {
  const Bytes& input = rimeText(static_cast<std::size_t>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytes out = zlibEncode(input);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, input, size);
}

void BM_ZlibDecode(benchmark::State& state) {
  const Bytes& input = rimeText(static_cast<std::size_t>(state.range(0)));
  const Bytes encoded = zlibEncode(input);
  Bytes out(input.size());
  for (auto _ : state) {
    uLongf size = out.size();
    if (uncompress(out.data(), &size, encoded.data(), encoded.size()) != Z_OK) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  if (out != input) vexo::bench::fail(state, "decode mismatch");
  report(state, input, encoded.size());
}

constexpr std::int64_t kSmall = 1 << 20;
constexpr std::int64_t kLarge = 32 << 20;
// A check run (--smoke) stands in a 2 MiB text for the 32 MiB one: the
// same code runs, at a fifteenth of the cost.
constexpr std::int64_t kSmokeLarge = 2 << 20;

// Each LZFSE case right beside its zlib peer on the same text, so that a
// change in the machine's load meets both alike.
void registerCases(std::int64_t large) {
  for (std::int64_t size : {kSmall, large}) {
    benchmark::RegisterBenchmark("BM_LzfseEncode", BM_LzfseEncode)->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ZlibEncode", BM_ZlibEncode)->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LzfseDecode", BM_LzfseDecode)->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ZlibDecode", BM_ZlibDecode)->Arg(size)->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerCases(vexo::bench::smokeRun(argc, argv) ? kSmokeLarge : kLarge);
  return vexo::bench::runWithContext(argc, argv);
}

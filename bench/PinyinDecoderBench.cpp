// Latency of one sentence decode (beam 4, one result, raw-logit scores, as
// the exact sentence decoder asks) with a randomly initialised decoder of
// realistic size (4 encoder and 4 decoder layers, width 256, key/value width
// 128, feed-forward width 768 or 1024: the benchmark's argument) and the
// lexicon built from Rime's luna_pinyin dictionary: Xiaohe codes of 8, 16
// and 24 keys and full pinyin of 30 and 60 keys.
// The output layer stands in for training (see BenchModels.h). Release build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_pinyin_decoder
//   build-rel/bench/vexo_bench_pinyin_decoder
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchContext.h"
#include "BenchModels.h"
#include "DecoderWriter.h"
#include "RimeLexicon.h"
#include "XiaoheSpeller.h"
#include "vexo_modelengine.h"

namespace {

namespace mw = vexo::modelwriter;
namespace mg = vexo::modelgen;

constexpr const char* kDict = "/usr/share/rime-data/luna_pinyin.dict.yaml";
constexpr const char* kEssay = "/usr/share/rime-data/essay.txt";

std::string temporaryFile(const mw::Bytes& bytes) {
  char path[] = "/tmp/vexo-bench-pinyin-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  ::close(fd);
  mw::writeFile(path, bytes);
  return path;
}

// The lexicon, built once (the vocabulary ranks characters by frequency).
VexoPinyinLexicon* lexicon() {
  static VexoPinyinLexicon* loaded = [] {
    const mg::RimeVocabulary vocabulary = mg::rimeVocabulary(kDict, kEssay);
    const std::string path = temporaryFile(mg::buildRimeLexicon(kDict, vocabulary));
    VexoPinyinLexicon* x = vexo_p2h_lexicon_load(path.c_str());
    ::unlink(path.c_str());
    if (x == nullptr) std::abort();
    return x;
  }();
  return loaded;
}

// One decoder per feed-forward width for the whole run.
VexoPinyinDecoder* decoder(uint32_t ffn) {
  static std::map<uint32_t, VexoPinyinDecoder*> loaded;
  VexoPinyinDecoder*& d = loaded[ffn];
  if (d != nullptr) return d;
  const mw::Bytes bytes = vexo::bench::realSizeDecoder(ffn);
  const std::string path = temporaryFile(bytes);
  d = vexo_p2h_load(path.c_str());
  ::unlink(path.c_str());
  if (d == nullptr) std::abort();
  // Standard error, so that JSON output on standard output stays valid.
  std::fprintf(stderr, "pinyin decoder: %zu bytes, 4 + 4 layers, width 256, feed-forward %u\n", bytes.size(), ffn);
  return d;
}

// 我们今天下午去公园散步然后回家吃饭晚上看电影了
const std::vector<std::string> kSentence = {"wo",  "men", "jin", "tian", "xia", "wu",  "qu",   "gong",
                                            "yuan", "san", "bu",  "ran",  "hou", "hui", "jia",  "chi",
                                            "fan", "wan", "shang", "kan", "dian", "ying", "le"};

std::string xiaohe(size_t syllables) {
  std::string keys;
  for (size_t i = 0; i < syllables; ++i) keys += mg::xiaoheCodes(kSentence[i]).front();
  return keys;
}

// The sentence's syllables in order, skipping any that would overshoot.
std::string fullPinyin(size_t letters) {
  std::string keys;
  for (const std::string& s : kSentence)
    if (keys.size() + s.size() <= letters) keys += s;
  if (keys.size() != letters) std::abort();
  return keys;
}

void decode(benchmark::State& state, int32_t mode, const std::string& keys) {
  VexoPinyinDecoder* d = decoder(static_cast<uint32_t>(state.range(0)));
  VexoPinyinLexicon* x = lexicon();
  // The caller's prefix: start, six characters of context, separator.
  const std::vector<int32_t> prefix = {2, 40, 41, 42, 43, 44, 45, VEXO_P2H_SEPARATOR_ID};
  VexoDecodeResult result;
  int32_t found = 0;
  for (auto _ : state) {
    found = vexo_p2h_decode(d, x, mode, keys.data(), keys.size(), prefix.data(), prefix.size(), 4, 1,
                            &result, 1, nullptr, 0);
    benchmark::DoNotOptimize(result);
  }
  if (found != 1) vexo::bench::fail(state, "no sentence decoded");
  state.counters["characters"] = found == 1 ? static_cast<double>(result.count) : 0;
  state.counters["keys"] = static_cast<double>(keys.size());
  state.SetLabel(vexo::bench::engineLabel() + "; " + vexo::bench::pathsLabel(4));
}

void BM_Xiaohe8(benchmark::State& s) { decode(s, VEXO_P2H_MODE_XIAOHE, xiaohe(4)); }
void BM_Xiaohe16(benchmark::State& s) { decode(s, VEXO_P2H_MODE_XIAOHE, xiaohe(8)); }
void BM_Xiaohe24(benchmark::State& s) { decode(s, VEXO_P2H_MODE_XIAOHE, xiaohe(12)); }
void BM_FullPinyin30(benchmark::State& s) { decode(s, VEXO_P2H_MODE_FULL_PINYIN, fullPinyin(30)); }
void BM_FullPinyin60(benchmark::State& s) { decode(s, VEXO_P2H_MODE_FULL_PINYIN, fullPinyin(60)); }

BENCHMARK(BM_Xiaohe8)->Arg(768)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xiaohe16)->Arg(768)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xiaohe24)->Arg(768)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPinyin30)->Arg(768)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPinyin60)->Arg(768)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vexo::bench::runWithContext(argc, argv); }

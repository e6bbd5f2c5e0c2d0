// What the models filter costs per key inside the input method: librime
// (Debian's luna_pinyin with the Lua plugin) processes one key and the front
// end reads the page, with the filter script and vexo_ipc.so as the build
// stages them. Cases: luna_pinyin without the filter; with the filter and no
// marker (the features off); with the filter asking the models server and
// engine over the shipped models with both switches on (the trained
// teacher reranks pages and gives the typo chooser its statistics; no
// decoder ships, so no sentence is decoded; the filter looks the proposed
// codes up). The keys type "nihaoshijie"
// over and over, then "nihap" (mistyped) the same way. Time is the mean per
// key; the counters its p50, p99 and maximum in microseconds.
// The "E" cases type whole phrases of 13 to 16 keys, in full pinyin and in
// Xiaohe, key by key, and time what the models engine takes to answer each
// "E" request (from the server handing it over to the reply): counters
// p50 and p99 in microseconds for codes of 2-8 and of 9-16 keys, and the
// processor time the whole process spent meanwhile for 9-16 keys (on a
// loaded machine the clock time also counts waits for the core). Goal: p99
// under 12.5 ms up to 16 keys on one core (taskset -c N). Release build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_models_filter
//   build-rel/bench/vexo_bench_models_filter
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <rime_api.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BenchContext.h"
#include "models/VexoModelsEngine.h"
#include "models/VexoModelsServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double processMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct AnswerTime {
  std::size_t keys;
  double micros, cpuMicros;
};

// Keys per case; a check run (--smoke) types a token number of them.
constexpr int kKeys = 2000;
constexpr int kSmokeKeys = 50;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Hands every line to the engine and keeps, for each "E" request, its
// code's length and the microseconds from the hand-over to the reply, on
// the clock and in the process's processor time.
class EvaluateTiming final : public vexo::ModelsLineHandler {
 public:
  explicit EvaluateTiming(std::shared_ptr<vexo::ModelsLineHandler> engine) : engine_(std::move(engine)) {}

  void handle(std::string line, std::stop_token clientGone, Reply reply) override {
    const auto start = Clock::now();
    const double cpuStart = processMicros();
    std::size_t keys = 0;
    if (line.starts_with("E\t")) {
      const std::size_t code = line.find('\t', 2) + 1;
      keys = line.find('\t', code) - code;
    }
    engine_->handle(std::move(line), clientGone, [this, keys, start, cpuStart, reply](std::string answer) {
      if (keys > 0) {
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        const double cpuMicros = processMicros() - cpuStart;
        std::lock_guard lock(mutex_);
        times_.push_back({keys, micros, cpuMicros});
      }
      reply(std::move(answer));
    });
  }

  // The timings since the last call.
  std::vector<AnswerTime> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(times_, {});
  }

 private:
  const std::shared_ptr<vexo::ModelsLineHandler> engine_;
  std::mutex mutex_;
  std::vector<AnswerTime> times_;
};

// One librime with luna_pinyin patched to run the filter and "vexo_plain",
// luna_pinyin as Debian ships it, in a temporary home whose cache folder
// holds the models socket and marker; and the models server with the engine.
class FilterWorld {
 public:
  FilterWorld() {
    char folder[] = "/tmp/vexo-bench-filter-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = folder;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    const fs::path staged = fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models";
    const fs::path user = root_ / "rime";
    fs::create_directories(user / "lua");
    writeText(user / "default.custom.yaml",
              "patch:\n  schema_list:\n    - schema: luna_pinyin\n    - schema: double_pinyin_flypy\n"
              "    - schema: vexo_plain\n");
    // The filter as the models installer adds it; no user dictionary, so
    // that every run types into the same Rime.
    for (const char* schema : {"luna_pinyin", "double_pinyin_flypy"}) {
      writeText(user / (std::string(schema) + ".custom.yaml"),
                "patch:\n  \"engine/filters/@next\": lua_filter@*vexo_models\n"
                "  \"translator/enable_user_dict\": false\n");
    }
    writeText(user / "vexo_plain.schema.yaml",
              "__include: luna_pinyin.schema:/\n__patch:\n  engine/filters: [simplifier, uniquifier]\n"
              "schema:\n  schema_id: vexo_plain\n");
    fs::copy_file(staged / "vexo_models.lua", user / "lua/vexo_models.lua");
    fs::copy_file(staged / "vexo_ipc.so", user / "lua/vexo_ipc.so");

    FLAGS_minloglevel = 2;
    FLAGS_log_dir = root_.string();
    google::InitGoogleLogging("vexo-bench");
    const std::string userPath = user.string();
    const char* modules[] = {"default", "plugins", nullptr};
    RimeTraits traits{};
    RIME_STRUCT_INIT(RimeTraits, traits);
    traits.shared_data_dir = "/usr/share/rime-data";
    traits.user_data_dir = userPath.c_str();
    traits.distribution_name = traits.distribution_code_name = "vexo-bench";
    traits.distribution_version = "1";
    traits.modules = modules;
    RimeApi* api = rime_get_api();
    api->setup(&traits);
    api->initialize(&traits);
    if (!api->start_maintenance(True)) std::exit(1);
    api->join_maintenance_thread();

    models_ = root_ / "Models";
    fs::create_directories(models_);
    for (const char* name :
         {"phonetic.bin", "characters.bin", "ContextTeacher.bin", "ContextTeacher.vocab.json", "PinyinDecoderLexicon.bin"}) {
      fs::copy_file(staged / name, models_ / name);
    }
    teacher_ = std::make_unique<vexo::NativeContextualTeacher>(models_);
    recovery_ = std::make_unique<vexo::ChineseKeyRecovery>(*teacher_, models_);
    engine_ = std::make_shared<vexo::VexoModelsEngine>(
        vexo::VexoModelsEngine::Models{teacher_.get(), recovery_.get(), models_});
    engine_->configure(true, true);
    timing_ = std::make_shared<EvaluateTiming>(engine_);
    server_ = std::make_unique<vexo::VexoModelsServer>(vexo::VexoModelsServer::defaultSocketPath(), timing_);
    server_->start();
  }

  ~FilterWorld() {
    server_.reset();
    timing_.reset();
    engine_.reset();
    recovery_.reset();
    teacher_.reset();
    rime_get_api()->finalize();
    fs::remove_all(root_);
  }

  EvaluateTiming& timing() { return *timing_; }

  void setMarker(bool on) {
    const fs::path marker = vexo::VexoModelsServer::defaultSocketPath().parent_path() / "enabled";
    if (on) {
      writeText(marker, "1\t1\n");
    } else {
      fs::remove(marker);
    }
  }

 private:
  fs::path root_, models_;
  std::unique_ptr<vexo::NativeContextualTeacher> teacher_;
  std::unique_ptr<vexo::ChineseKeyRecovery> recovery_;
  std::shared_ptr<vexo::VexoModelsEngine> engine_;
  std::shared_ptr<EvaluateTiming> timing_;
  std::unique_ptr<vexo::VexoModelsServer> server_;
};

FilterWorld* world = nullptr;

// One key per iteration, typed into `schema`, the page read after it.
void typeKeys(benchmark::State& state, const char* schema, const std::string& word) {
  RimeApi* api = rime_get_api();
  RimeSessionId session = api->create_session();
  if (!api->select_schema(session, schema)) {
    vexo::bench::fail(state, "no such schema");
    api->destroy_session(session);
    return;
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t at = 0;
  for (auto _ : state) {
    if (at == word.size()) {
      api->clear_composition(session);
      at = 0;
    }
    const auto start = Clock::now();
    api->process_key(session, word[at++], 0);
    RimeContext context{};
    RIME_STRUCT_INIT(RimeContext, context);
    api->get_context(session, &context);
    const int shown = context.menu.num_candidates;
    api->free_context(&context);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (shown == 0) {
      vexo::bench::fail(state, "no candidates");
      break;
    }
  }
  api->destroy_session(session);
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  auto quantile = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = quantile(0.50);
  state.counters["p99_us"] = quantile(0.99);
  state.counters["max_us"] = micros.back();
}

void BM_KeyWithoutFilter(benchmark::State& state, std::string word) {
  typeKeys(state, "vexo_plain", word);
}

void BM_KeyFilterFeaturesOff(benchmark::State& state, std::string word) {
  world->setMarker(false);
  typeKeys(state, "luna_pinyin", word);
}

void BM_KeyFilterShippedModels(benchmark::State& state, std::string word) {
  world->setMarker(true);
  typeKeys(state, "luna_pinyin", word);
  world->setMarker(false);
}

// One phrase per iteration, typed key by key into `schema` with both
// features on; the engine's "E" answer times by code length.
void BM_EvaluateWholePhrases(benchmark::State& state, const char* schema, std::vector<std::string> phrases) {
  RimeApi* api = rime_get_api();
  RimeSessionId session = api->create_session();
  if (!api->select_schema(session, schema)) {
    vexo::bench::fail(state, "no such schema");
    api->destroy_session(session);
    return;
  }
  api->set_option(session, "simplification", True);
  world->setMarker(true);
  world->timing().take();
  std::size_t next = 0;
  for (auto _ : state) {
    api->clear_composition(session);
    for (char key : phrases[next++ % phrases.size()]) api->process_key(session, key, 0);
  }
  world->setMarker(false);
  api->destroy_session(session);
  std::vector<double> shortCodes, longCodes, longCodesCpu;
  for (const AnswerTime& t : world->timing().take()) {
    (t.keys <= 8 ? shortCodes : longCodes).push_back(t.micros);
    if (t.keys > 8) longCodesCpu.push_back(t.cpuMicros);
  }
  const auto quantile = [](std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["E_2to8_p50_us"] = quantile(shortCodes, 0.5);
  state.counters["E_2to8_p99_us"] = quantile(shortCodes, 0.99);
  state.counters["E_9to16_p50_us"] = quantile(longCodes, 0.5);
  state.counters["E_9to16_p99_us"] = quantile(longCodes, 0.99);
  state.counters["E_9to16_max_us"] = longCodes.empty() ? 0.0 : longCodes.back();
  state.counters["E_9to16_cpu_p50_us"] = quantile(longCodesCpu, 0.5);
  state.counters["E_9to16_cpu_p99_us"] = quantile(longCodesCpu, 0.99);
  state.SetLabel(vexo::bench::engineLabel());
}

// Wall-clock time: a key waits on the models server's threads.
void registerCases(int keys) {
  auto timed = [keys](benchmark::internal::Benchmark* b) {
    b->Iterations(keys)->UseRealTime()->Unit(benchmark::kMicrosecond);
  };
  const std::string typed = "nihaoshijie", mistyped = "nihap";
  timed(benchmark::RegisterBenchmark("BM_KeyWithoutFilter/nihaoshijie", BM_KeyWithoutFilter, typed));
  timed(benchmark::RegisterBenchmark("BM_KeyFilterFeaturesOff/nihaoshijie", BM_KeyFilterFeaturesOff, typed));
  timed(benchmark::RegisterBenchmark("BM_KeyFilterShippedModels/nihaoshijie", BM_KeyFilterShippedModels, typed));
  timed(benchmark::RegisterBenchmark("BM_KeyWithoutFilter/nihap", BM_KeyWithoutFilter, mistyped));
  timed(benchmark::RegisterBenchmark("BM_KeyFilterShippedModels/nihap", BM_KeyFilterShippedModels, mistyped));
  // Clauses of seven or eight characters; each phrase types 13 to 16 keys.
  const std::vector<std::string> full = {"yekeyishiqitazhi", "dierhedisanbufen", "yigeriyudelizi",   "liruriqihuoyema",
                                         "nametashibixude",  "diqudequyudaima",  "yigeyouqudeshili", "yilaiyujiqidebao"};
  const std::vector<std::string> xiaohe = {"yekeyiuiqitavi", "dierhedisjbuff", "yigeriyudelizi", "liruriqihoyema",
                                           "nametauibixude", "diqudequyuddma", "yigeyzqudeuili", "yildyujiqidebc"};
  const int phrases = std::max(1, keys / 15);
  auto perPhrase = [phrases](benchmark::internal::Benchmark* b) {
    b->Iterations(phrases)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  perPhrase(benchmark::RegisterBenchmark("BM_EvaluateWholePhrases/full", BM_EvaluateWholePhrases, "luna_pinyin", full));
  perPhrase(benchmark::RegisterBenchmark("BM_EvaluateWholePhrases/xiaohe", BM_EvaluateWholePhrases,
                                         "double_pinyin_flypy", xiaohe));
}

}  // namespace

int main(int argc, char** argv) {
  FilterWorld shared;
  world = &shared;
  registerCases(vexo::bench::smokeRun(argc, argv) ? kSmokeKeys : kKeys);
  const int status = vexo::bench::runWithContext(argc, argv);
  world = nullptr;
  return status;
}

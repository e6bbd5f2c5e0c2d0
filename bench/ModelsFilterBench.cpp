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
// key; the counters its p50, p99 and maximum in microseconds. Release build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_models_filter
//   build-rel/bench/vexo_bench_models_filter
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <rime_api.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchContext.h"
#include "models/VexoModelsEngine.h"
#include "models/VexoModelsServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Keys per case; a check run (--smoke) types a token number of them.
constexpr int kKeys = 2000;
constexpr int kSmokeKeys = 50;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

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
              "patch:\n  schema_list:\n    - schema: luna_pinyin\n    - schema: vexo_plain\n");
    writeText(user / "luna_pinyin.custom.yaml", "patch:\n  \"engine/filters/@next\": lua_filter@*vexo_models\n");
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
    server_ = std::make_unique<vexo::VexoModelsServer>(vexo::VexoModelsServer::defaultSocketPath(), engine_);
    server_->start();
  }

  ~FilterWorld() {
    server_.reset();
    engine_.reset();
    recovery_.reset();
    teacher_.reset();
    rime_get_api()->finalize();
    fs::remove_all(root_);
  }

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

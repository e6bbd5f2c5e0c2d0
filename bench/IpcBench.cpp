// Round trip of one models request as the input method makes it: a Lua
// state calls vexo_ipc's request(), the models server hands the line to a
// handler that answers at once, or to the models engine with the key-recovery
// models the build generates and, in the last cases, a teacher and a sentence
// decoder of trained size; the reply comes back. Printed beside the
// floor: a minimal blocking Unix-socket echo of the same bytes. Each case is
// a fixed number of round trips (the percentiles need the same sample size on
// every run, so --benchmark_min_time does not change it; only a check run's
// tiny value, as --smoke gives, cuts it to a token number): Time is the mean
// round trip, the counters its p50, p99 and maximum in microseconds. Release
// build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_ipc
//   build-rel/bench/vexo_bench_ipc
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <lua.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchContext.h"
#include "BenchModels.h"
#include "models/ModelsLineHandler.h"
#include "models/VexoModelsEngine.h"
#include "models/VexoModelsServer.h"
#include "support/SerialQueue.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Warm-up and timed round trips of a case: fixed per case, so that every
// measurement's percentiles come from the same sample size.
struct Rounds {
  int warmup;
  int runs;
};
constexpr Rounds kSocketRounds{2000, 20000};
// The engine does real work per request: fewer rounds keep the run short.
constexpr Rounds kEngineRounds{200, 2000};
constexpr Rounds kAllModelsRounds{50, 500};
// A check run (--smoke) only sees that every case still answers.
constexpr Rounds kSmokeSocketRounds{20, 200};
constexpr Rounds kSmokeEngineRounds{10, 100};
constexpr Rounds kSmokeAllModelsRounds{2, 10};
// Set by main before any case runs.
Rounds socketRounds = kSocketRounds, engineRounds = kEngineRounds, allModelsRounds = kAllModelsRounds;
// A typical page: the code, no context, five candidates.
const std::string kRequest = "E\t0\tni\t\t你\x1f呢\x1f尼\x1f泥\x1f妮\n";
const std::string kReply = "OK\t2\t\t\t\t\t";

class AnswerAtOnce : public vexo::ModelsLineHandler {
 public:
  void handle(std::string, std::stop_token, Reply reply) override { reply(kReply); }
};

// As the model engine will: the answer comes from a worker thread of its own.
class AnswerOnWorker : public vexo::ModelsLineHandler {
 public:
  void handle(std::string, std::stop_token, Reply reply) override {
    worker_.post([reply = std::move(reply)] { reply(kReply); });
  }

 private:
  vexo::SerialQueue worker_{"bench.worker"};
};

// Runs `once` rounds.warmup times, then once per iteration of the case
// (rounds.runs, fixed at registration), timing each; the percentiles become counters in
// microseconds. Returns the p99, or 0 after a failed request.
double measure(benchmark::State& state, const std::function<bool()>& once, Rounds rounds) {
  const int warmup = rounds.warmup, runs = rounds.runs;
  bool ok = true;
  for (int i = 0; i < warmup && ok; ++i) ok = once();
  if (!ok) vexo::bench::fail(state, "a warm-up request failed");
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(runs));
  for (auto _ : state) {
    auto start = Clock::now();
    if (!once()) {
      vexo::bench::fail(state, "a request failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (micros.size() != static_cast<std::size_t>(runs)) return 0;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  return at(0.99);
}

sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

bool readLine(int fd, std::string& buffer) {
  buffer.clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.back() == '\n') return true;
  }
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The floor: one blocking server thread that answers each line with the
// reply, one blocking client.
double echoFloor(benchmark::State& state, const fs::path& path) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0) {
    std::perror("echo server");
    std::exit(1);
  }
  std::thread server([listener] {
    int client = ::accept(listener, nullptr, nullptr);
    std::string line, reply = kReply + "\n";
    while (readLine(client, line) && sendAll(client, reply)) {
    }
    ::close(client);
  });
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
  std::string line;
  const double p99 = measure(state, [&] { return sendAll(client, kRequest) && readLine(client, line); },
                             socketRounds);
  ::close(client);
  server.join();
  ::close(listener);
  ::unlink(path.c_str());
  return p99;
}

// What one case sends, and how it recognises the answer.
struct Exchange {
  std::string request = kRequest;
  std::function<bool(std::string_view reply)> answered = [](std::string_view reply) {
    return reply == kReply;
  };
  Rounds rounds = socketRounds;
};

double throughModule(benchmark::State& state, const fs::path& path,
                     std::shared_ptr<vexo::ModelsLineHandler> handler, const Exchange& exchange = {}) {
  vexo::VexoModelsServer server(path, std::move(handler));
  server.start();

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_pushstring(L, (fs::path(VEXO_IPC_MODULE).parent_path() / "?.so").c_str());
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  if (luaL_dostring(L, "local ipc = require('vexo_ipc'); return ipc.request") != LUA_OK) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::exit(1);
  }
  int request = luaL_ref(L, LUA_REGISTRYINDEX);
  const double p99 = measure(state, [&] {
    lua_rawgeti(L, LUA_REGISTRYINDEX, request);
    lua_pushlstring(L, path.c_str(), path.native().size());
    lua_pushlstring(L, exchange.request.data(), exchange.request.size());
    // A generous limit: the figures are about latency, not about timeouts.
    lua_pushinteger(L, 250);
    lua_call(L, 3, 1);
    std::size_t length = 0;
    const char* reply = lua_tolstring(L, -1, &length);
    bool ok = reply != nullptr && exchange.answered(std::string_view(reply, length));
    lua_pop(L, 1);
    return ok;
  }, exchange.rounds);
  lua_close(L);
  return p99;
}

// A private folder for one case's sockets, removed afterwards.
class SocketFolder {
 public:
  SocketFolder() {
    char folder[] = "/tmp/vexo-bench-ipc-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = folder;
  }
  ~SocketFolder() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The floor's p99, for the ratio beside the module (0 when filtered out).
double floorP99 = 0;

void BM_BlockingEchoFloor(benchmark::State& state) {
  SocketFolder folder;
  floorP99 = echoFloor(state, folder.root() / "echo.sock");
}

void BM_IpcModuleToServer(benchmark::State& state) {
  SocketFolder folder;
  const double p99 = throughModule(state, folder.root() / "VexoModels/ipc.sock", std::make_shared<AnswerAtOnce>());
  if (p99 <= 0) return;
  // Goals: p99 under 200 us and under twice the floor's.
  std::string goal = p99 < 200.0 ? "p99 under 200 us: met" : "p99 under 200 us: missed";
  if (floorP99 > 0) {
    state.counters["p99_vs_floor"] = p99 / floorP99;
    goal += p99 / floorP99 < 2.0 ? ", under 2x floor: met" : ", under 2x floor: missed";
  }
  state.SetLabel(goal);
}

void BM_IpcModuleToServerWorker(benchmark::State& state) {
  SocketFolder folder;
  throughModule(state, folder.root() / "VexoModels/ipc.sock", std::make_shared<AnswerOnWorker>());
}

// A mistyped code's page with the typo lists, answered by the engine with
// the models that ship: the key-recovery models the build generated and
// the trained teacher, whose statistics the chooser asks for (no decoder
// ships).
void BM_IpcModuleToModelsEngine(benchmark::State& state) {
  SocketFolder folder;
  const fs::path models = folder.root() / "Models";
  fs::create_directories(models);
  for (const char* name : {"phonetic.bin", "characters.bin", "ContextTeacher.bin", "ContextTeacher.vocab.json"}) {
    fs::copy_file(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / name, models / name);
  }
  vexo::NativeContextualTeacher teacher(models);
  vexo::ChineseKeyRecovery recovery(teacher, models);
  auto engine = std::make_shared<vexo::VexoModelsEngine>(
      vexo::VexoModelsEngine::Models{&teacher, &recovery, models});
  engine->configure(false, true);
  Exchange exchange;
  exchange.request = "E\t0\tnihap\t\t你\x1f拟\x1f泥\tnihao\x1e你好\x1e拟好\x1fniuao\x1e妞奥\n";
  // Proposals are cached per code, as in use while a word is typed.
  exchange.answered = [](std::string_view reply) {
    return reply.starts_with("OK\t") && reply.find("你好") != std::string_view::npos;
  };
  exchange.rounds = engineRounds;
  const double p99 = throughModule(state, folder.root() / "VexoModels/ipc.sock", engine, exchange);
  if (p99 <= 0) return;
  if (floorP99 > 0) state.counters["p99_vs_floor"] = p99 / floorP99;
  // The filter script gives up after 25 ms.
  state.SetLabel(p99 < 5000.0 ? "p99 under 5 ms (a fifth of the deadline): met"
                              : "p99 under 5 ms (a fifth of the deadline): missed");
}

// The pages the filter sends while the user types "nihao" after "我们说", with
// every model the engine uses: the generated key recovery, the shipped
// lexicon and vocabulary, a teacher and a decoder of trained size.
// 0: the mistyped "nihap" with its typo lists and flags (decoder, key
//    recovery with the teacher's statistics);
// 1: "nihao" with flags (the decoder checks the page and decodes a sentence);
// 2: "ni" without flags (the teacher compares the page's characters).
const char* const kAllModelsPages[] = {
    "E\t0\tnihap\t我们说\t你\x1f拟\x1f泥\x1f尼\x1f妮\tnihao\x1e你好\x1e拟好\x1fniuao\x1e妞奥\t11111\n",
    "E\t0\tnihao\t我们说\t你好\x1f拟好\x1f你\x1f泥\x1f尼\t\t11111\n",
    "E\t0\tni\t我们说\t你\x1f呢\x1f尼\x1f泥\x1f妮\n",
};

void BM_IpcModuleToAllModels(benchmark::State& state) {
  SocketFolder folder;
  const fs::path models = folder.root() / "Models";
  fs::create_directories(models);
  for (const char* name : {"phonetic.bin", "characters.bin", "PinyinDecoderLexicon.bin", "ContextTeacher.vocab.json"}) {
    fs::copy_file(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / name, models / name);
  }
  vexo::modelwriter::writeFile((models / "ContextTeacher.bin").string(), vexo::bench::realSizeTeacher());
  vexo::modelwriter::writeFile((models / "PinyinDecoder.bin").string(), vexo::bench::realSizeDecoder(1024));
  vexo::NativeContextualTeacher teacher(models);
  vexo::ChineseKeyRecovery recovery(teacher, models);
  auto engine = std::make_shared<vexo::VexoModelsEngine>(
      vexo::VexoModelsEngine::Models{&teacher, &recovery, models});
  engine->configure(true, true);
  if (!engine->missingModels().empty()) {
    vexo::bench::fail(state, ("missing model: " + engine->missingModels().front().file).c_str());
    return;
  }
  Exchange exchange;
  exchange.request = kAllModelsPages[state.range(0)];
  // What the page gets, on standard error so that JSON output stays valid.
  std::string shown = engine->answer(std::string_view(exchange.request).substr(0, exchange.request.size() - 1));
  std::replace(shown.begin(), shown.end(), '\t', '|');
  std::replace(shown.begin(), shown.end(), '\x1f', ',');
  std::replace(shown.begin(), shown.end(), '\x1e', '/');
  std::fprintf(stderr, "page %d answered: %s\n", static_cast<int>(state.range(0)), shown.c_str());
  exchange.answered = [](std::string_view reply) {
    return reply.starts_with("OK\t") && std::count(reply.begin(), reply.end(), '\t') == 6;
  };
  exchange.rounds = allModelsRounds;
  const double p99 = throughModule(state, folder.root() / "VexoModels/ipc.sock", engine, exchange);
  if (p99 <= 0) return;
  if (floorP99 > 0) state.counters["p99_vs_floor"] = p99 / floorP99;
  state.SetLabel(std::string(p99 < 12500.0 ? "p99 under half the 25 ms deadline: met"
                                           : "p99 under half the 25 ms deadline: missed") +
                 "; " + vexo::bench::engineLabel() + "; teacher " + vexo::bench::pathsLabel(8) + "; decoder " +
                 vexo::bench::pathsLabel(4));
}

// Wall-clock time: the round trip waits on other threads.
void registerCases() {
  auto timed = [](benchmark::internal::Benchmark* b, Rounds rounds) {
    b->Iterations(rounds.runs)->UseRealTime()->Unit(benchmark::kMicrosecond);
  };
  timed(benchmark::RegisterBenchmark("BM_BlockingEchoFloor", BM_BlockingEchoFloor), socketRounds);
  timed(benchmark::RegisterBenchmark("BM_IpcModuleToServer", BM_IpcModuleToServer), socketRounds);
  timed(benchmark::RegisterBenchmark("BM_IpcModuleToServerWorker", BM_IpcModuleToServerWorker), socketRounds);
  timed(benchmark::RegisterBenchmark("BM_IpcModuleToModelsEngine", BM_IpcModuleToModelsEngine), engineRounds);
  timed(benchmark::RegisterBenchmark("BM_IpcModuleToAllModels", BM_IpcModuleToAllModels)->DenseRange(0, 2),
        allModelsRounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (vexo::bench::smokeRun(argc, argv)) {
    socketRounds = kSmokeSocketRounds;
    engineRounds = kSmokeEngineRounds;
    allModelsRounds = kSmokeAllModelsRounds;
  }
  registerCases();
  return vexo::bench::runWithContext(argc, argv);
}

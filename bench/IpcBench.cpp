// Round trip of one models request as the input method makes it: a Lua
// state calls vexo_ipc's request(), the models server hands the line to a
// handler that answers at once, and the reply comes back. Printed beside the
// floor: a minimal blocking Unix-socket echo of the same bytes. Release build:
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target vexo_bench_ipc
//   build-rel/bench/vexo_bench_ipc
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
#include <thread>
#include <vector>

#include "models/ModelsLineHandler.h"
#include "models/VexoModelsServer.h"
#include "support/SerialQueue.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmup = 2000;
constexpr int kRuns = 20000;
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

struct Figures {
  double p50, p99, max;
};

// Times `once` kWarmup + kRuns times; the figures are of the last kRuns, in
// microseconds.
Figures measure(const std::function<bool()>& once) {
  std::vector<double> micros;
  micros.reserve(kRuns);
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    auto start = Clock::now();
    if (!once()) {
      std::fprintf(stderr, "request %d failed\n", i);
      std::exit(1);
    }
    if (i >= kWarmup) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  return {at(0.50), at(0.99), micros.back()};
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
Figures echoFloor(const fs::path& path) {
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
  Figures figures = measure([&] { return sendAll(client, kRequest) && readLine(client, line); });
  ::close(client);
  server.join();
  ::close(listener);
  ::unlink(path.c_str());
  return figures;
}

Figures throughModule(const fs::path& path, std::shared_ptr<vexo::ModelsLineHandler> handler) {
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
  Figures figures = measure([&] {
    lua_rawgeti(L, LUA_REGISTRYINDEX, request);
    lua_pushlstring(L, path.c_str(), path.native().size());
    lua_pushlstring(L, kRequest.data(), kRequest.size());
    // A generous limit: the figures are about latency, not about timeouts.
    lua_pushinteger(L, 250);
    lua_call(L, 3, 1);
    std::size_t length = 0;
    const char* reply = lua_tolstring(L, -1, &length);
    bool ok = reply != nullptr && kReply.compare(0, std::string::npos, reply, length) == 0;
    lua_pop(L, 1);
    return ok;
  });
  lua_close(L);
  return figures;
}

}  // namespace

int main() {
  char folder[] = "/tmp/vexo-bench-ipc-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const fs::path root(folder);

  Figures floor = echoFloor(root / "echo.sock");
  Figures module = throughModule(root / "VexoModels/ipc.sock", std::make_shared<AnswerAtOnce>());
  Figures worker = throughModule(root / "VexoModels/ipc.sock", std::make_shared<AnswerOnWorker>());
  fs::remove_all(root);

  std::printf("round trip of one request, %d runs after %d warm-up, microseconds\n", kRuns, kWarmup);
  std::printf("%-34s %8s %8s %8s\n", "", "p50", "p99", "max");
  std::printf("%-34s %8.1f %8.1f %8.1f\n", "blocking echo (floor)", floor.p50, floor.p99, floor.max);
  std::printf("%-34s %8.1f %8.1f %8.1f\n", "vexo_ipc -> models server", module.p50, module.p99, module.max);
  std::printf("%-34s %8.1f %8.1f %8.1f\n", "  same, handler on its own thread", worker.p50, worker.p99,
              worker.max);
  std::printf("p99 ratio to floor: %.2f (goal: under 2); p99 goal under 200 us: %s\n",
              module.p99 / floor.p99, module.p99 < 200.0 ? "met" : "missed");
  return 0;
}

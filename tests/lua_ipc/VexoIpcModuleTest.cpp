// The vexo_ipc Lua module in a real Lua state against the real models
// server (scripted handler) and, where the server cannot misbehave on
// purpose, a raw listening socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "lua_ipc/LuaIpc.h"
#include "models/ScriptedLineHandler.h"
#include "models/TestSocketClient.h"
#include "models/VexoModelsServer.h"
#include "kit/TempDir.h"
#include "support/UniqueFd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vexo {
namespace {

using test::LuaIpc;
using test::ScriptedLineHandler;

// A listening socket the test drives by hand.
class RawListener {
 public:
  explicit RawListener(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
  }
  // The next connection, waiting (bounded) for it.
  UniqueFd accept(std::chrono::milliseconds limit = test::kGenerousWait) {
    pollfd want{fd_.get(), POLLIN, 0};
    if (::poll(&want, 1, static_cast<int>(limit.count())) != 1) return UniqueFd();
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // True when no connection is waiting to be accepted.
  bool nobodyKnocked() {
    pollfd want{fd_.get(), POLLIN, 0};
    return ::poll(&want, 1, 0) == 0;
  }

 private:
  UniqueFd fd_;
};

std::string readLineFrom(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

class VexoIpcModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { lua.run("ipc.close()"); }

  std::unique_ptr<VexoModelsServer> serve(const fs::path& path,
                                          ScriptedLineHandler::Script script = nullptr) {
    handler = std::make_shared<ScriptedLineHandler>(std::move(script));
    auto server = std::make_unique<VexoModelsServer>(path, handler);
    server->start();
    return server;
  }

  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir temp;
  fs::path socketPath = temp / "VexoModels/ipc.sock";
  std::shared_ptr<ScriptedLineHandler> handler;
  LuaIpc lua;
};

TEST_F(VexoIpcModuleTest, ExportsOnlyItsEntryAndLinksItsOwnLua) {
  auto output = [](const std::string& command) {
    std::string text;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    ::pclose(pipe);
    return text;
  };
  const std::string module = VEXO_IPC_MODULE;
  std::string defined = output("nm -D --defined-only '" + module + "' | awk '{print $3}'");
  EXPECT_EQ(defined, "luaopen_vexo_ipc\n");
  std::string needed = output("readelf -dW '" + module + "' | grep NEEDED");
  EXPECT_NE(needed.find("[liblua5.4.so.0]"), std::string::npos) << needed;
}

TEST_F(VexoIpcModuleTest, RequestGetsTheReplyLine) {
  auto server = serve(socketPath);
  EXPECT_EQ(lua.request(socketPath, "E\t0\tni\t\t你\x1f呢\n"), "re:E\t0\tni\t\t你\x1f呢");
  // Numbers are strings to Lua's API.
  lua.setGlobal("P", socketPath);
  EXPECT_EQ(lua.run("return ipc.request(P, 42)"), std::nullopt) << "no LF: the server waits, we time out";
  EXPECT_EQ(lua.run("return ipc.request(P, 42 .. '\\n')"), "re:42");
}

TEST_F(VexoIpcModuleTest, BadArgumentsGiveNilWithoutConnecting) {
  RawListener listener(socketPath);
  const std::string longest = (temp / "").string();
  const char* const calls[] = {
      "return ipc.request(P, '')",
      "return ipc.request('', 'x\\n')",
      "return ipc.request(nil, 'x\\n')",
      "return ipc.request(P)",
      "return ipc.request({}, 'x\\n')",
      "return ipc.request(P, {})",
      "return ipc.request(P .. '\\0tail', 'x\\n')",
      "return ipc.request('\\0' .. P, 'x\\n')",
      "return ipc.request(string.rep('/', 108), 'x\\n')",
      "return ipc.request(P .. string.rep('/', 108 - #P), 'x\\n')",
      "return ipc.request(string.rep('/', 5000), 'x\\n')",
  };
  lua.setGlobal("P", socketPath);
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    int count = 0;
    EXPECT_EQ(lua.run(call, &count), std::nullopt);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(listener.nobodyKnocked());
  }
}

TEST_F(VexoIpcModuleTest, LongestPathWorks) {
  // 107 bytes: all a Unix address holds besides its NUL.
  fs::path path = temp / "m" / "";
  path += std::string(107 - path.native().size(), 's');
  ASSERT_EQ(path.native().size(), 107u);
  auto server = serve(path);
  EXPECT_EQ(lua.request(path, "hi\n"), "re:hi");
}

TEST_F(VexoIpcModuleTest, OneConnectionPerPathAndThread) {
  auto first = serve(socketPath);
  auto firstHandler = handler;
  for (const char* line : {"a\n", "b\n", "c\n"}) EXPECT_TRUE(lua.request(socketPath, line));
  auto tokens = firstHandler->tokens();
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(tokens[0] == tokens[1] && tokens[1] == tokens[2]) << "the connection was not reused";
  EXPECT_FALSE(tokens[0].stop_requested());

  // Another path replaces the thread's connection.
  const fs::path otherPath = temp / "other/ipc.sock";
  auto second = serve(otherPath);
  EXPECT_EQ(lua.request(otherPath, "d\n"), "re:d");
  EXPECT_TRUE(eventually([&] { return tokens[0].stop_requested(); }));

  // Another thread has a connection of its own.
  std::thread([&] {
    LuaIpc own;
    EXPECT_EQ(own.request(otherPath, "e\n"), "re:e");
  }).join();
  auto otherTokens = handler->tokens();
  ASSERT_EQ(otherTokens.size(), 2u);
  EXPECT_FALSE(otherTokens[0] == otherTokens[1]);

  // close() ends it; on a thread without one it does nothing, returns nothing.
  int count = -1;
  lua.run("return ipc.close()", &count);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(eventually([&] { return otherTokens[0].stop_requested(); }));
  lua.run("return ipc.close()", &count);
  EXPECT_EQ(count, 0);
}

TEST_F(VexoIpcModuleTest, RestartedServerIsReachedOnTheNextRequest) {
  // A restart leaves the kept connection dead; writing to it must neither
  // raise SIGPIPE (default action here: the test would die) nor fail the call.
  auto server = serve(socketPath);
  EXPECT_EQ(lua.request(socketPath, "before\n"), "re:before");
  server->stop();
  server->start();
  EXPECT_EQ(lua.request(socketPath, "after\n"), "re:after");

  server->stop();
  EXPECT_EQ(lua.request(socketPath, "nobody\n"), std::nullopt);
  server->start();
  EXPECT_EQ(lua.request(socketPath, "back\n"), "re:back");
}

TEST_F(VexoIpcModuleTest, ReplyLengthLimit) {
  auto server = serve(socketPath, [](const std::string& line) -> std::optional<std::string> {
    return std::string(std::stoul(line), 'r');
  });
  auto longest = lua.request(socketPath, "8191\n");
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 8191u);
  EXPECT_EQ(lua.request(socketPath, "8192\n"), std::nullopt);
  auto tokens = handler->tokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(eventually([&] { return tokens[1].stop_requested(); })) << "the connection stays open";
  EXPECT_EQ(lua.request(socketPath, "3\n"), "rrr");
}

TEST_F(VexoIpcModuleTest, RawRepliesWithoutLineFeed) {
  struct Case {
    const char* name;
    std::string reply;
    bool closeAfter;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no LF, then silence", "partial", false, std::nullopt},
      {"no LF, then closed", "partial", true, std::nullopt},
      {"nothing, then closed", "", true, std::nullopt},
      {"bytes after the LF are dropped", "one\ntwo", false, "one"},
      {"empty line", "\n", false, ""},
  };
  RawListener listener(socketPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lua.run("ipc.close()");
    std::thread peer([&] {
      UniqueFd connection = listener.accept();
      ASSERT_TRUE(connection);
      EXPECT_EQ(readLineFrom(connection.get()), "ask");
      ASSERT_EQ(::send(connection.get(), c.reply.data(), c.reply.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.reply.size()));
      if (!c.closeAfter) {
        // Hold the connection until the module lets go of it.
        char rest[16];
        while (::recv(connection.get(), rest, sizeof rest, 0) > 0) {
        }
      }
    });
    lua.setGlobal("P", socketPath);
    EXPECT_EQ(lua.run("return ipc.request(P, 'ask\\n', 100)"), c.expected);
    lua.run("ipc.close()");
    peer.join();
  }
}

TEST_F(VexoIpcModuleTest, OnlyAStaleConnectionIsRetried) {
  auto server = serve(socketPath, [](const std::string& line) -> std::optional<std::string> {
    if (line == "slow") return std::nullopt;
    return "re:" + line;
  });
  EXPECT_EQ(lua.request(socketPath, "quick\n"), "re:quick");
  // A timeout on the kept connection: the server must not get the line twice.
  EXPECT_EQ(lua.request(socketPath, "slow\n"), std::nullopt);
  EXPECT_EQ(lua.request(socketPath, "quick\n"), "re:quick");
  EXPECT_EQ(handler->lines(), (std::vector<std::string>{"quick", "slow", "quick"}));
}

// Every timeout argument and the limit it must give. The server holds the
// request, so each call waits until its deadline: never less than the
// limit, and (generously) well before the next larger limit could pass.
TEST_F(VexoIpcModuleTest, DeadlineTable) {
  struct Case {
    const char* argument;
    int limitMs;
  };
  const Case cases[] = {
      {"nil", 25},    {"0", 25},      {"-5", 25},       {"10.5", 25},   {"'abc'", 25},
      {"{}", 25},     {"'60'", 60},   {"60.0", 60},     {"1", 1},       {"249", 249},
      {"250", 250},   {"1000", 250},  {"math.maxinteger", 250},
  };
  auto server = serve(socketPath, [](const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  });
  lua.setGlobal("P", socketPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lua.run(std::string("return ipc.request(P, 'held\\n', ") + c.argument + ")"),
              std::nullopt);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The module counts whole milliseconds: it may start just before a tick.
    EXPECT_GE(elapsed.count(), c.limitMs - 1);
    EXPECT_LT(elapsed.count(), c.limitMs + 200);
  }
}

}  // namespace
}  // namespace vexo

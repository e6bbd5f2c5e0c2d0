// The models server through real sockets: framing, ordering, bounds and its
// life cycle, with a scripted line handler.
#include "models/VexoModelsServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "models/ScriptedLineHandler.h"
#include "models/TestSocketClient.h"
#include "kit/Sanitizers.h"
#include "kit/TempDir.h"
#include "support/UniqueFd.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::ScriptedLineHandler;
using test::TestSocketClient;

class VexoModelsServerTest : public ::testing::Test {
 protected:
  void startWith(ScriptedLineHandler::Script script = nullptr) {
    handler = std::make_shared<ScriptedLineHandler>(std::move(script));
    server = std::make_unique<VexoModelsServer>(socketPath, handler);
    server->start();
  }

  // Waits (bounded) until the server holds `count` connections.
  bool waitForConnections(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (server->connectionCount() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A full round trip on a fresh connection: everything the queue received
  // before it has been handled once it returns.
  void roundTrip(const std::string& line = "sync") {
    TestSocketClient client(socketPath);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write(line + "\n"));
    EXPECT_EQ(client.readLine(), "re:" + line);
  }

  test::TempDir temp;
  fs::path socketPath = temp / "VexoModels/ipc.sock";
  std::shared_ptr<ScriptedLineHandler> handler;
  std::unique_ptr<VexoModelsServer> server;
};

TEST_F(VexoModelsServerTest, FramesLinesAndDropsBadOnes) {
  const std::string longest(16384, 'a');
  const std::string tooLong(16385, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // written one after another
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {"plain", {"hello\n"}, {"re:hello"}},
      {"empty line", {"\n"}, {"re:"}},
      {"longest line", {longest + "\n"}, {"re:" + longest}},
      {"too long, next still answered", {tooLong + "\nnext\n"}, {"re:next"}},
      {"invalid UTF-8", {"a\xff" "b\nnext\n"}, {"re:next"}},
      {"surrogate", {"\xed\xa0\x80\n"}, {}},
      {"CR kept", {"P\r\n"}, {"re:P\r"}},
      {"split over writes", {"par", "tial\nsec", "ond\n"}, {"re:partial", "re:second"}},
      {"UTF-8 text", {"E\t0\tni\t\t你\x1f呢\n"}, {"re:E\t0\tni\t\t你\x1f呢"}},
  };
  startWith();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSocketClient client(socketPath);
    ASSERT_TRUE(client.connected());
    for (const std::string& bytes : c.writes) ASSERT_TRUE(client.write(bytes));
    // A closing line shows where the case's replies end.
    ASSERT_TRUE(client.write("end\n"));
    std::vector<std::string> replies;
    for (;;) {
      auto line = client.readLine();
      ASSERT_TRUE(line.has_value());
      if (*line == "re:end") break;
      replies.push_back(*line);
    }
    EXPECT_EQ(replies, c.replies);
  }
}

TEST_F(VexoModelsServerTest, AnswersInOrderAndDispatchesOneAtATime) {
  std::atomic<int> clientFd{-1};
  std::atomic<bool> firstReplyWasOut{false};
  startWith([&](const std::string& line) -> std::optional<std::string> {
    if (line == "sync") return "re:sync";
    if (line.starts_with("E")) {
      // The first reply must already be on its way to the client.
      char peek[8];
      firstReplyWasOut = ::recv(clientFd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return std::nullopt;
  });
  TestSocketClient client(socketPath);
  ASSERT_TRUE(client.connected());
  clientFd = client.fd();
  ASSERT_TRUE(client.write("P\t0\tab\nE\t0\tab\tctx\tx\n"));
  ASSERT_TRUE(handler->waitForLines(1));
  roundTrip();
  EXPECT_EQ(handler->lines(), (std::vector<std::string>{"P\t0\tab", "sync"}))
      << "the second line went to the handler before the first was answered";

  auto first = handler->takeHeld();
  ASSERT_TRUE(first);
  first->reply("OK\tone");
  auto second = handler->takeHeld();
  ASSERT_TRUE(second);
  EXPECT_TRUE(firstReplyWasOut);
  EXPECT_EQ(second->line, "E\t0\tab\tctx\tx");
  second->reply("OK\ttwo");
  EXPECT_EQ(client.readLine(), "OK\tone");
  EXPECT_EQ(client.readLine(), "OK\ttwo");
}

TEST_F(VexoModelsServerTest, RepeatedOrLateRepliesAreIgnored) {
  startWith([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  TestSocketClient client(socketPath);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.write("a\nb\n"));
  ASSERT_TRUE(handler->waitForLines(1));
  auto a = handler->takeHeld();
  a->reply("A");
  a->reply("A again");
  ASSERT_TRUE(handler->waitForLines(2));
  auto b = handler->takeHeld();
  a->reply("A late");
  b->reply("B");
  EXPECT_EQ(client.readLine(), "A");
  EXPECT_EQ(client.readLine(), "B");
  ASSERT_TRUE(client.write("c\n"));
  ASSERT_TRUE(handler->waitForLines(3));
  handler->takeHeld()->reply("C");
  EXPECT_EQ(client.readLine(), "C");
}

TEST_F(VexoModelsServerTest, ReplyWithLineFeedClosesInsteadOfDesynchronising) {
  startWith([](const std::string&) -> std::optional<std::string> { return "two\nlines"; });
  TestSocketClient client(socketPath);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.write("x\n"));
  EXPECT_TRUE(client.waitForEnd());
  EXPECT_EQ(client.received(), "");
}

// Blocks the server's queue inside the handler so that a second client's
// bytes all wait in its socket until released.
class BlockedQueue {
 public:
  ScriptedLineHandler::Script script() {
    return [this](const std::string& line) -> std::optional<std::string> {
      if (line == "block") released_.wait();
      return "re:" + line;
    };
  }
  ~BlockedQueue() { release(); }
  void release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
};

TEST_F(VexoModelsServerTest, BurstOverTheBufferBoundCloses) {
  const std::string line(16383, 'x');
  struct Case {
    const char* name;
    std::string burst;
    std::size_t replies;  // SIZE_MAX: the connection closes unanswered
  };
  const std::string fourLines = line + "\n" + line + "\n" + line + "\n" + line + "\n";
  const Case cases[] = {
      {"65536 bytes", fourLines, 4},
      {"65537 bytes with line feeds", "y" + fourLines, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.burst.size(), c.replies == SIZE_MAX ? 65537u : 65536u);
    BlockedQueue blocked;
    server.reset();
    startWith(blocked.script());
    TestSocketClient blocker(socketPath);
    ASSERT_TRUE(blocker.write("block\n"));
    ASSERT_TRUE(handler->waitForLines(1));
    TestSocketClient burster(socketPath);
    ASSERT_TRUE(burster.connected());
    ASSERT_TRUE(burster.write(c.burst));
    blocked.release();
    EXPECT_EQ(blocker.readLine(), "re:block");
    if (c.replies == SIZE_MAX) {
      EXPECT_TRUE(burster.waitForEnd());
      EXPECT_EQ(burster.received(), "");
    } else {
      for (std::size_t i = 0; i < c.replies; ++i) EXPECT_EQ(burster.readLine(), "re:" + line);
    }
  }
}

TEST_F(VexoModelsServerTest, HangUpRightAfterWritingGetsNoAnswer) {
  BlockedQueue blocked;
  startWith(blocked.script());
  TestSocketClient blocker(socketPath);
  ASSERT_TRUE(blocker.write("block\n"));
  ASSERT_TRUE(handler->waitForLines(1));
  TestSocketClient quitter(socketPath);
  ASSERT_TRUE(quitter.write("unheard\n"));
  quitter.shutdownWrite();
  blocked.release();
  EXPECT_TRUE(quitter.waitForEnd());
  EXPECT_EQ(quitter.received(), "");
  roundTrip();
  for (const auto& seen : handler->lines()) EXPECT_NE(seen, "unheard");
}

TEST_F(VexoModelsServerTest, ClientGoneBeforeItsReply) {
  startWith([](const std::string& line) -> std::optional<std::string> {
    if (line == "sync") return "re:sync";
    return std::nullopt;
  });
  {
    TestSocketClient client(socketPath);
    ASSERT_TRUE(client.write("slow\nqueued\n"));
    ASSERT_TRUE(handler->waitForLines(1));
  }
  ASSERT_TRUE(waitForConnections(0));
  auto held = handler->takeHeld();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->clientGone.stop_requested());
  held->reply("nobody listens");
  roundTrip();
  EXPECT_EQ(handler->lines(), (std::vector<std::string>{"slow", "sync"}));
}

TEST_F(VexoModelsServerTest, SocketPathLengthLimit) {
  // sockaddr_un holds 107 path bytes and a NUL.
  const fs::path folder = temp / "deep";
  struct Case {
    std::size_t length;
    bool starts;
  };
  for (const Case c : {Case{107, true}, Case{108, false}}) {
    SCOPED_TRACE(c.length);
    fs::path path = folder / "";
    ASSERT_LT(path.native().size(), c.length);
    path += std::string(c.length - path.native().size(), 's');
    ASSERT_EQ(path.native().size(), c.length);
    fs::remove_all(folder);
    handler = std::make_shared<ScriptedLineHandler>();
    VexoModelsServer sized(path, handler);
    if (c.starts) {
      ASSERT_NO_THROW(sized.start());
      TestSocketClient client(path);
      ASSERT_TRUE(client.write("hi\n"));
      EXPECT_EQ(client.readLine(), "re:hi");
    } else {
      try {
        sized.start();
        FAIL() << "a 108-byte path was accepted";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::filename_too_long);
      }
      EXPECT_FALSE(fs::exists(folder)) << "nothing is made for a path that cannot work";
      EXPECT_FALSE(sized.isListening());
    }
  }
}

TEST_F(VexoModelsServerTest, StartTwiceAndRestart) {
  startWith();
  ASSERT_NO_THROW(server->start());
  EXPECT_TRUE(server->isListening());
  roundTrip("first");
  struct stat before {};
  ASSERT_EQ(::stat(socketPath.c_str(), &before), 0);
  EXPECT_TRUE(S_ISSOCK(before.st_mode));
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat((temp / "VexoModels").c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0700u);

  server->stop();
  EXPECT_FALSE(server->isListening());
  server->stop();  // stopping a stopped server does nothing
  server->start();
  EXPECT_TRUE(server->isListening());
  roundTrip("again");
}

TEST_F(VexoModelsServerTest, StopRemovesTheSocketAndEndsEveryStream) {
  startWith([](const std::string& line) -> std::optional<std::string> {
    if (line == "hold") return std::nullopt;
    return "re:" + line;
  });
  TestSocketClient idle(socketPath), waiting(socketPath);
  ASSERT_TRUE(idle.write("hello\n"));
  ASSERT_EQ(idle.readLine(), "re:hello");
  ASSERT_TRUE(waiting.write("hold\n"));
  ASSERT_TRUE(handler->waitForLines(2));
  server->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  EXPECT_TRUE(idle.waitForEnd());
  EXPECT_TRUE(waiting.waitForEnd());
  EXPECT_TRUE(handler->takeHeld()->clientGone.stop_requested());
  EXPECT_FALSE(TestSocketClient(socketPath).connected());
}

TEST_F(VexoModelsServerTest, DestroyingTheServerWhileRepliesAreOutstanding) {
  startWith([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  TestSocketClient client(socketPath);
  ASSERT_TRUE(client.write("x\n"));
  ASSERT_TRUE(handler->waitForLines(1));
  auto held = handler->takeHeld();
  std::thread late([&] { server.reset(); });
  held->reply("after or during the end");
  late.join();
  held->reply("after the end");
  EXPECT_TRUE(client.waitForEnd());
}

TEST_F(VexoModelsServerTest, OutOfDescriptorsTheServerWaitsAndRecovers) {
  // The sanitizers' checks open pipes of their own and misreport without them.
  if (test::kUnderSanitizers) GTEST_SKIP() << "needs a process free to run out of descriptors";
  startWith();
  // The client's socket exists before the limit drops; connecting needs no
  // new descriptor on our side, accepting needs one on the server's.
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 3;  // standard input, output and error only
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  int connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Give the server time to meet the limit (not an assertion: the test holds
  // either way, it only covers less when the server is slow to look).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_EQ(::send(client.get(), "hi\n", 3, MSG_NOSIGNAL), 3);
  pollfd want{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&want, 1, static_cast<int>(test::kGenerousWait.count())), 1);
  char reply[16] = {};
  EXPECT_EQ(::recv(client.get(), reply, sizeof reply, 0), 6);
  EXPECT_STREQ(reply, "re:hi\n");
  roundTrip();
}

TEST_F(VexoModelsServerTest, ManyClientsAtOnce) {
  startWith();
  constexpr int kClients = 8, kRequests = 50;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      TestSocketClient client(socketPath);
      for (int i = 0; i < kRequests; ++i) {
        std::string line = std::to_string(t) + ":" + std::to_string(i);
        if (client.write(line + "\n") && client.readLine() == "re:" + line) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, kClients * kRequests);
}

}  // namespace
}  // namespace vexo

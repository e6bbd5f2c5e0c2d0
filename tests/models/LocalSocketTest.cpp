// The socket's safety rules: a private folder, no takeover of a live
// socket, and only peers of our own user.
#include "models/LocalSocket.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/AppError.h"
#include "models/ScriptedLineHandler.h"
#include "models/TestSocketClient.h"
#include "models/VexoModelsServer.h"
#include "kit/NotPrivateFolders.h"
#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::ScriptedLineHandler;
using test::TestSocketClient;

constexpr uid_t kNobody = 65534;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(LocalSocketTest, FolderIsCreatedPrivate) {
  test::TempDir temp;
  const fs::path folder = temp / "a/b/VexoModels";
  localsocket::preparePrivateFolder(folder);
  for (const fs::path& made : {temp / "a", temp / "a/b", folder}) {
    EXPECT_EQ(modeOf(made) & 07777, 0700u) << made;
  }
  // An existing private folder is fine as it is.
  EXPECT_NO_THROW(localsocket::preparePrivateFolder(folder));
}

TEST(LocalSocketTest, ExistingFolderMustBeOursAndClosed) {
  for (const test::NotPrivateFolder& c : test::notPrivateFolders()) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
    test::TempDir temp;
    const fs::path folder = temp / "VexoModels";
    c.make(folder);
    EXPECT_THROW(localsocket::preparePrivateFolder(folder), AppError);
    auto handler = std::make_shared<ScriptedLineHandler>();
    VexoModelsServer server(folder / "ipc.sock", handler);
    EXPECT_THROW(server.start(), AppError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "ipc.sock")));
  }
}

TEST(LocalSocketTest, StaleSocketOrFileIsReplaced) {
  test::TempDir temp;
  const fs::path folder = temp / "VexoModels";
  localsocket::preparePrivateFolder(folder);
  const fs::path path = folder / "ipc.sock";
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"socket nobody listens on",
       [&] {
         // Bound and closed: the file stays, the listener is gone.
         localsocket::listenAt(path, 1);
       }},
      {"plain file", [&] { temp.write("VexoModels/ipc.sock", "left over"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    c.leave();
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    auto handler = std::make_shared<ScriptedLineHandler>();
    VexoModelsServer server(path, handler);
    ASSERT_NO_THROW(server.start());
    TestSocketClient client(path);
    ASSERT_TRUE(client.write("hi\n"));
    EXPECT_EQ(client.readLine(), "re:hi");
  }
}

TEST(LocalSocketTest, LiveSocketIsNotTakenOver) {
  test::TempDir temp;
  const fs::path path = temp / "VexoModels/ipc.sock";
  auto handler = std::make_shared<ScriptedLineHandler>();
  VexoModelsServer first(path, handler);
  first.start();
  {
    VexoModelsServer second(path, handler);
    EXPECT_THROW(second.start(), AppError);
    // Its stop and destruction must leave the live socket alone.
  }
  TestSocketClient client(path);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.write("still here\n"));
  EXPECT_EQ(client.readLine(), "re:still here");

  // Without the lock's help: a listener outside any server.
  const fs::path other = temp / "other/ipc.sock";
  localsocket::preparePrivateFolder(other.parent_path());
  const UniqueFd listener = localsocket::listenAt(other, 1);
  {
    VexoModelsServer third(other, handler);
    EXPECT_THROW(third.start(), AppError);
  }
  EXPECT_TRUE(fs::is_socket(other));
}

// The lock that keeps two servers apart is the folder's own: nothing but
// the socket is made there, and a stopped server leaves the folder empty.
TEST(LocalSocketTest, AStoppedServerLeavesNothingBehind) {
  test::TempDir temp;
  const fs::path path = temp / "VexoModels/ipc.sock";
  VexoModelsServer server(path, std::make_shared<ScriptedLineHandler>());
  server.start();
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
            std::vector<fs::path>{path});
  server.stop();
  EXPECT_TRUE(fs::is_empty(path.parent_path()));
}

TEST(LocalSocketTest, PeerOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::TempDir temp;
  const fs::path path = temp / "VexoModels/ipc.sock";
  auto handler = std::make_shared<ScriptedLineHandler>();
  VexoModelsServer server(path, handler);
  server.start();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Effective user "nobody" (what the server sees), but file access still
    // as root, so the private folder does not stop the connect first. Raw
    // system calls: only this thread exists in the child.
    if (::syscall(SYS_setresuid, -1, kNobody, -1) != 0) ::_exit(2);
    ::setfsuid(0);
    TestSocketClient client(path);
    if (!client.connected()) ::_exit(3);
    client.write("intruder\n");
    bool ended = client.waitForEnd();
    ::_exit(ended && client.received().empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  TestSocketClient friendly(path);
  ASSERT_TRUE(friendly.write("friend\n"));
  EXPECT_EQ(friendly.readLine(), "re:friend");
  EXPECT_EQ(handler->lines(), std::vector<std::string>{"friend"});
}

TEST(LocalSocketTest, PeerCheckOnOwnSocketPair) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_TRUE(localsocket::peerIsSameUser(a.get()));
  UniqueFd notSocket(::open("/dev/null", O_RDONLY));
  EXPECT_FALSE(localsocket::peerIsSameUser(notSocket.get()));
}

TEST(LocalSocketTest, SendToAClosedPeerFailsWithoutSignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  UniqueFd ours(pair[0]);
  ::close(pair[1]);
  // SIGPIPE keeps its default action here: a raised one would end the test.
  EXPECT_FALSE(localsocket::sendAll(ours.get(), "reply\n", std::chrono::milliseconds(50)));
}

TEST(LocalSocketTest, SendGivesUpOnAPeerThatStopsReading) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const std::string big(4 << 20, 'z');  // far more than the socket buffers hold
  EXPECT_FALSE(localsocket::sendAll(ours.get(), big, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace vexo

// What the kit's real WebDAV servers (Apache, lighttpd) share: a loopback
// port, the account a server started by root serves as, its folders, and
// starting and stopping its process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexo::test::dav {

// Throws std::runtime_error with `what`, naming `server`.
[[noreturn]] void fail(const std::string& server, const std::string& what);

// A whole file's text; empty when it cannot be read (logs not written).
std::string readText(const std::filesystem::path& path);
// Throws std::runtime_error, naming `server`, when the file is not written.
void writeText(const std::filesystem::path& path, const std::string& text, const std::string& server);

// The account a server started by root serves as (nobody:nogroup): Apache
// refuses to serve as root, lighttpd would. nullopt when not root.
struct ServerAccount {
  uid_t uid;
  gid_t gid;
};
std::optional<ServerAccount> serverAccount(const std::string& server);
// Hands `path` to that account, when there is one.
void giveToServer(const std::filesystem::path& path, const std::string& server);
// For a server that will serve as nobody: opens `root` to others and
// fails, saying why, when a folder above it is closed to them.
void openToServer(const std::filesystem::path& root, const std::string& server);

// A port nothing listens on now, and whether something answers on one.
int freePort();
bool answers(int port);

// A new folder of its own under $TMPDIR (or /tmp), named after `prefix`.
std::filesystem::path newRoot(const std::string& prefix);

// Starts `program` with `argv` and its output in `log`; the child goes with
// the test program should it die first.
pid_t spawn(const char* program, const std::vector<std::string>& argv, const std::filesystem::path& log);

// Waits up to 15 s for the server `pid` to answer on `port`. True once it
// does; false when it exited because the port was taken meanwhile (set
// `pid` to -1); throws, naming `server` and with its logs, otherwise.
bool awaitStart(pid_t& pid, int port, const std::vector<std::filesystem::path>& logs, const std::string& server);

// SIGTERM, then SIGKILL after 10 s; `pid` becomes -1. Nothing when it is not
// running.
void stop(pid_t& pid);

}  // namespace vexo::test::dav

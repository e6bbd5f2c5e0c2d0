// A real Apache mod_dav server on the loopback interface, for tests of the
// WebDAV cloud store. Link vexo_testkit_dav.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vexo::test {

// Runs Debian's apache2 in the foreground (-X, one process) with a
// configuration written at start into a folder of its own: mod_dav and
// mod_dav_fs serving dataFolder() at baseUrl(), basic authentication of one
// user (an {SHA} htpasswd entry), its own pid file, error log, lock
// database and runtime folder. Run as root it serves as nobody:nogroup,
// which then own the data and lock folders.
//
// Started by the constructor on a free port, stopped (SIGTERM, then waited
// for) by stop() or the destructor. One thread at a time per object.
class ApacheDavServer {
 public:
  struct Options {
    std::string user = "alice";
    std::string password = "correct horse";
    // FileETag Digest: a strong ETag from the file's bytes. Apache's default
    // ETag is weak for about a second after each write, and every If-Match
    // then fails; false serves that default, to show it.
    bool strongETags = true;
  };

  // Why apache2 cannot run here (not installed, a module missing), for a
  // test to skip with; nullopt when it can.
  static std::optional<std::string> unavailableReason();

  // Throws std::runtime_error with apache2's error log when it does not
  // start and answer within a few seconds.
  explicit ApacheDavServer(Options options);
  ApacheDavServer() : ApacheDavServer(Options()) {}
  ~ApacheDavServer();
  ApacheDavServer(const ApacheDavServer&) = delete;
  ApacheDavServer& operator=(const ApacheDavServer&) = delete;

  // "http://127.0.0.1:PORT/", the served folder's root.
  std::string baseUrl() const;
  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // The files the server serves; baseUrl() + "a/b" is dataFolder() / "a/b".
  const std::filesystem::path& dataFolder() const { return data_; }
  // Writes a file into the data folder as the server would own it.
  void writeFile(const std::filesystem::path& relative, const std::string& bytes) const;

  // Stops the server; connections are refused afterwards. Idempotent.
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  void writeConfiguration() const;
  // Starts apache2 and waits until it answers; false when it could not
  // bind its port (taken meanwhile), throws for other failures.
  bool launch();

  Options options_;
  std::filesystem::path root_;
  std::filesystem::path data_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vexo::test

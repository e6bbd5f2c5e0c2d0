// A real lighttpd mod_webdav server, with its lock database, on the loopback
// interface, for tests of the WebDAV cloud store beside Apache. Link
// vexo_testkit_dav.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vexo::test {

// Runs Debian's lighttpd in the foreground (-D) with a configuration
// written at start into a folder of its own: mod_webdav serving dataFolder()
// at baseUrl() with its SQLite lock and property database (so it offers
// class 2 and locks as RFC 4918 says: a LOCK of an unmapped URL makes an
// empty file), basic authentication of one user, its own pid file, error
// log and upload folder, and a default media type, which is what makes
// lighttpd send ETag and Last-Modified for files without a known extension
// (Debian's stock configuration sets the same). Run as root it serves as
// nobody:nogroup, which then own the data and lock folders.
//
// Started by the constructor on a free port, stopped (SIGTERM, then waited
// for) by stop() or the destructor. One thread at a time per object.
class LighttpdDavServer {
 public:
  struct Options {
    std::string user = "alice";
    std::string password = "correct horse";
  };

  // Why lighttpd with mod_webdav cannot run here (not installed, the module
  // missing or failing to load its configuration), for a test to skip with;
  // nullopt when it can. The check runs once per process.
  static std::optional<std::string> unavailableReason();

  // Throws std::runtime_error with lighttpd's error log when it does not
  // start and answer within a few seconds.
  explicit LighttpdDavServer(Options options);
  LighttpdDavServer() : LighttpdDavServer(Options()) {}
  ~LighttpdDavServer();
  LighttpdDavServer(const LighttpdDavServer&) = delete;
  LighttpdDavServer& operator=(const LighttpdDavServer&) = delete;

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
  // Starts lighttpd and waits until it answers; false when it could not
  // bind its port (taken meanwhile), throws for other failures.
  bool launch();

  Options options_;
  std::filesystem::path root_;
  std::filesystem::path data_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vexo::test

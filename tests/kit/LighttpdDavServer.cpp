#include "kit/LighttpdDavServer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kit/DavServerProcess.h"

namespace fs = std::filesystem;

namespace vexo::test {
namespace {

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kWebDavModule = "/usr/lib/lighttpd/mod_webdav.so";

// The name errors and logs give the server.
constexpr const char* kLighttpdServer = "lighttpd";

using dav::answers;
using dav::freePort;
using dav::readText;

// The configuration of a server rooted at `root` on `port`.
std::string configuration(const fs::path& root, int port) {
  const std::string r = root.string();
  std::ostringstream conf;
  conf << "server.document-root = \"" << r << "/data\"\n"
       << "server.bind = \"127.0.0.1\"\n"
       << "server.port = " << port << "\n"
       << "server.pid-file = \"" << r << "/run/lighttpd.pid\"\n"
       << "server.errorlog = \"" << r << "/run/error.log\"\n"
       << "server.upload-dirs = ( \"" << r << "/upload\" )\n"
       << "server.modules = ( \"mod_webdav\", \"mod_auth\", \"mod_authn_file\" )\n"
       // Without a media type for extensionless files lighttpd sends no
       // ETag with them, and nothing could be saved conditionally.
       << "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n"
       << "webdav.activate = \"enable\"\n"
       << "webdav.is-readonly = \"disable\"\n"
       << "webdav.sqlite-db-name = \"" << r << "/lock/webdav.sqlite\"\n"
       << "auth.backend = \"plain\"\n"
       << "auth.backend.plain.userfile = \"" << r << "/users\"\n"
       << "auth.require = ( \"/\" => ( \"method\" => \"basic\", \"realm\" => \"vexo test\", "
          "\"require\" => \"valid-user\" ) )\n";
  // lighttpd run by root would serve as root: it serves as nobody instead.
  if (dav::serverAccount(kLighttpdServer)) conf << "server.username = \"nobody\"\nserver.groupname = \"nogroup\"\n";
  return conf.str();
}

void makeFolders(const fs::path& root) {
  for (const char* folder : {"data", "lock", "run", "upload"}) fs::create_directories(root / folder);
  if (dav::serverAccount(kLighttpdServer)) {
    // The server, once it is nobody, must reach its folders: every folder
    // above them must let others pass.
    dav::openToServer(root, "lighttpd");
    for (const char* folder : {"data", "lock", "run", "upload"}) dav::giveToServer(root / folder, kLighttpdServer);
  }
}

}  // namespace

std::optional<std::string> LighttpdDavServer::unavailableReason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::access(kLighttpd, X_OK) != 0) {
      return std::string(kLighttpd) + " is not installed (Debian package lighttpd)";
    }
    if (!fs::exists(kWebDavModule)) {
      return std::string(kWebDavModule) + " is missing (Debian package lighttpd-mod-webdav)";
    }
    // lighttpd -tt loads every module and applies the configuration, the
    // lock database's included.
    const fs::path root = dav::newRoot("vexo-lighttpd");
    std::optional<std::string> why;
    try {
      makeFolders(root);
      dav::writeText(root / "users", "alice:x\n", kLighttpdServer);
      dav::writeText(root / "lighttpd.conf", configuration(root, freePort()), kLighttpdServer);
      const pid_t pid = dav::spawn(kLighttpd, {"lighttpd", "-tt", "-f", (root / "lighttpd.conf").string()}, root / "check.log");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "lighttpd -tt refuses the mod_webdav configuration: " + readText(root / "check.log");
      }
    } catch (const std::exception& error) {
      why = std::string("lighttpd cannot be set up here: ") + error.what();
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return why;
  }();
  return reason;
}

LighttpdDavServer::LighttpdDavServer(Options options) : options_(std::move(options)) {
  if (std::optional<std::string> reason = unavailableReason()) dav::fail(kLighttpdServer, *reason);
  root_ = dav::newRoot("vexo-lighttpd");
  data_ = root_ / "data";
  try {
    makeFolders(root_);
    dav::writeText(root_ / "users", options_.user + ":" + options_.password + "\n", kLighttpdServer);
    dav::giveToServer(root_ / "users", kLighttpdServer);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      writeConfiguration();
      if (launch()) return;
    }
    dav::fail(kLighttpdServer, "no free port after five attempts");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw;
  }
}

LighttpdDavServer::~LighttpdDavServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string LighttpdDavServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void LighttpdDavServer::writeFile(const fs::path& relative, const std::string& bytes) const {
  fs::path path = data_;
  for (const fs::path& part : relative.parent_path()) {
    path /= part;
    if (fs::create_directory(path)) dav::giveToServer(path, kLighttpdServer);
  }
  path /= relative.filename();
  dav::writeText(path, bytes, kLighttpdServer);
  dav::giveToServer(path, kLighttpdServer);
}

void LighttpdDavServer::writeConfiguration() const {
  dav::writeText(root_ / "lighttpd.conf", configuration(root_, port_), kLighttpdServer);
}

bool LighttpdDavServer::launch() {
  fs::remove(root_ / "run" / "error.log");
  pid_ = dav::spawn(kLighttpd, {"lighttpd", "-D", "-f", (root_ / "lighttpd.conf").string()}, root_ / "output.log");
  return dav::awaitStart(pid_, port_, {root_ / "output.log", root_ / "run" / "error.log"}, "lighttpd");
}

void LighttpdDavServer::stop() { dav::stop(pid_); }

}  // namespace vexo::test

#include "kit/ApacheDavServer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <stdexcept>

#include "kit/DavServerProcess.h"

namespace fs = std::filesystem;

namespace vexo::test {
namespace {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";
constexpr std::array<std::pair<const char*, const char*>, 8> kModuleFiles{{
    {"mpm_event_module", "mod_mpm_event.so"},
    {"authn_core_module", "mod_authn_core.so"},
    {"authn_file_module", "mod_authn_file.so"},
    {"authz_core_module", "mod_authz_core.so"},
    {"authz_user_module", "mod_authz_user.so"},
    {"auth_basic_module", "mod_auth_basic.so"},
    {"dav_module", "mod_dav.so"},
    {"dav_fs_module", "mod_dav_fs.so"},
}};

// The name errors and logs give the server.
constexpr const char* kApacheServer = "apache2";

using dav::answers;
using dav::freePort;
using dav::readText;

// "{SHA}" + base64 of the password's SHA-1: an htpasswd entry Apache reads
// on every platform, made without the htpasswd tool.
std::string htpasswdEntry(const std::string& user, const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return user + ":{SHA}" + reinterpret_cast<const char*>(encoded) + "\n";
}

}  // namespace

std::optional<std::string> ApacheDavServer::unavailableReason() {
  if (::access(kApache, X_OK) != 0) {
    return std::string(kApache) + " is not installed (Debian package apache2-bin)";
  }
  for (const auto& [name, file] : kModuleFiles) {
    if (!fs::exists(fs::path(kModules) / file)) {
      return std::string("the Apache module ") + file + " is missing from " + kModules;
    }
  }
  return std::nullopt;
}

ApacheDavServer::ApacheDavServer(Options options) : options_(std::move(options)) {
  if (std::optional<std::string> reason = unavailableReason()) dav::fail(kApacheServer, *reason);
  root_ = dav::newRoot("vexo-apache");
  data_ = root_ / "data";
  try {
    fs::create_directories(data_);
    fs::create_directories(root_ / "lock");
    fs::create_directories(root_ / "run");
    dav::writeText(root_ / "htpasswd", htpasswdEntry(options_.user, options_.password), kApacheServer);
    if (dav::serverAccount(kApacheServer)) {
      // The server, once it is nobody, must reach its folders: every folder
      // above them must let others pass.
      dav::openToServer(root_, "apache2");
      dav::giveToServer(data_, kApacheServer);
      dav::giveToServer(root_ / "lock", kApacheServer);
      dav::giveToServer(root_ / "htpasswd", kApacheServer);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      writeConfiguration();
      if (launch()) return;
    }
    dav::fail(kApacheServer, "no free port after five attempts");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw;
  }
}

ApacheDavServer::~ApacheDavServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string ApacheDavServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void ApacheDavServer::writeFile(const fs::path& relative, const std::string& bytes) const {
  fs::path path = data_;
  for (const fs::path& part : relative.parent_path()) {
    path /= part;
    if (fs::create_directory(path)) dav::giveToServer(path, kApacheServer);
  }
  path /= relative.filename();
  dav::writeText(path, bytes, kApacheServer);
  dav::giveToServer(path, kApacheServer);
}

void ApacheDavServer::writeConfiguration() const {
  const std::string root = root_.string();
  std::ostringstream conf;
  conf << "ServerRoot " << root << "\n"
       << "ServerName 127.0.0.1\n"
       << "Listen 127.0.0.1:" << port_ << "\n"
       << "PidFile " << root << "/run/httpd.pid\n"
       << "ErrorLog " << root << "/error.log\n"
       << "DefaultRuntimeDir " << root << "/run\n"
       << "Mutex file:" << root << "/run default\n"
       << "LogLevel warn\n";
  for (const auto& [name, file] : kModuleFiles) {
    conf << "LoadModule " << name << " " << kModules << "/" << file << "\n";
  }
  // Started by root, the server runs as nobody: Apache refuses to serve as root.
  if (dav::serverAccount(kApacheServer)) conf << "User nobody\nGroup nogroup\n";
  conf << "DocumentRoot " << data_.string() << "\n"
       << "DavLockDB " << root << "/lock/DavLock\n"
       << (options_.strongETags ? "FileETag Digest\n" : "")
       << "<Directory " << data_.string() << ">\n"
       << "  Dav On\n"
       << "  AuthType Basic\n"
       << "  AuthName \"vexo test\"\n"
       << "  AuthUserFile " << root << "/htpasswd\n"
       << "  Require valid-user\n"
       << "</Directory>\n";
  dav::writeText(root_ / "httpd.conf", conf.str(), kApacheServer);
}

bool ApacheDavServer::launch() {
  fs::remove(root_ / "error.log");
  pid_ = dav::spawn(kApache, {"apache2", "-X", "-f", (root_ / "httpd.conf").string()}, root_ / "output.log");
  return dav::awaitStart(pid_, port_, {root_ / "output.log", root_ / "error.log"}, "apache2");
}

void ApacheDavServer::stop() { dav::stop(pid_); }

}  // namespace vexo::test

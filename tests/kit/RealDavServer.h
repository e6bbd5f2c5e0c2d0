// Either real WebDAV server of the kit, Apache mod_dav or lighttpd
// mod_webdav with its lock database, behind one face, for tests that run
// the same behaviour against both. Link vexo_testkit_dav.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kit/ApacheDavServer.h"
#include "kit/LighttpdDavServer.h"

namespace vexo::test {

enum class DavServerKind { apache, lighttpd };

inline const char* davServerName(DavServerKind kind) { return kind == DavServerKind::apache ? "apache" : "lighttpd"; }

// Started by the constructor, stopped by stop() or the destructor. One
// thread at a time per object.
class RealDavServer {
 public:
  static std::optional<std::string> unavailableReason(DavServerKind kind) {
    return kind == DavServerKind::apache ? ApacheDavServer::unavailableReason()
                                         : LighttpdDavServer::unavailableReason();
  }

  explicit RealDavServer(DavServerKind kind) : kind_(kind) {
    if (kind == DavServerKind::apache) {
      apache_ = std::make_unique<ApacheDavServer>();
    } else {
      lighttpd_ = std::make_unique<LighttpdDavServer>();
    }
  }

  DavServerKind kind() const { return kind_; }
  std::string baseUrl() const { return apache_ ? apache_->baseUrl() : lighttpd_->baseUrl(); }
  const std::string& user() const { return apache_ ? apache_->user() : lighttpd_->user(); }
  const std::string& password() const { return apache_ ? apache_->password() : lighttpd_->password(); }
  const std::filesystem::path& dataFolder() const {
    return apache_ ? apache_->dataFolder() : lighttpd_->dataFolder();
  }
  void writeFile(const std::filesystem::path& relative, const std::string& bytes) const {
    if (apache_) {
      apache_->writeFile(relative, bytes);
    } else {
      lighttpd_->writeFile(relative, bytes);
    }
  }
  void stop() {
    if (apache_) {
      apache_->stop();
    } else {
      lighttpd_->stop();
    }
  }

 private:
  DavServerKind kind_;
  std::unique_ptr<ApacheDavServer> apache_;
  std::unique_ptr<LighttpdDavServer> lighttpd_;
};

}  // namespace vexo::test

// The error of a failed URL load, carrying the platform's URL-loading error
// code (all negative: -1001 timed out, -1009 not connected, ...). The HTTP
// client maps its transport failures to these codes so that every layer
// above speaks one vocabulary.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexo {

class UrlError : public std::runtime_error {
 public:
  // A few codes callers name; the full set is the platform's.
  static constexpr std::int64_t kUnknown = -1;
  static constexpr std::int64_t kCancelled = -999;
  static constexpr std::int64_t kBadURL = -1000;
  static constexpr std::int64_t kTimedOut = -1001;
  static constexpr std::int64_t kUnsupportedURL = -1002;
  static constexpr std::int64_t kCannotFindHost = -1003;
  static constexpr std::int64_t kCannotConnectToHost = -1004;
  static constexpr std::int64_t kNetworkConnectionLost = -1005;
  static constexpr std::int64_t kDNSLookupFailed = -1006;
  static constexpr std::int64_t kNotConnectedToInternet = -1009;
  static constexpr std::int64_t kBadServerResponse = -1011;
  static constexpr std::int64_t kSecureConnectionFailed = -1200;
  static constexpr std::int64_t kServerCertificateUntrusted = -1202;
  static constexpr std::int64_t kClientCertificateRequired = -1206;

  UrlError(std::int64_t code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  std::int64_t code() const noexcept { return code_; }

 private:
  std::int64_t code_;
};

}  // namespace vexo

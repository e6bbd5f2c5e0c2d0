// What the network backend's files share around libcurl: owners of its URL
// handles and strings, one part of a parsed URL, and the ASCII lowercase in
// which HTTP's case-insensitive names and tokens compare.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace vexo::net {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// The part of a parsed URL; none when it has no such part. `flags` are
// curl_url_get's.
inline std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

// A to Z lowered, every other byte kept: protocol text, never the locale's
// idea of case.
inline std::string asciiLowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace vexo::net

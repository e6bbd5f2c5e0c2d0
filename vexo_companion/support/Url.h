// An absolute URL split into its parts, for code that checks a configured
// server address and builds request addresses below it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexo {

// A plain value; any thread.
struct Url {
  std::string scheme;                   // as written; case is kept
  std::optional<std::string> user;      // "user" of "user:password@"
  std::optional<std::string> password;  // present only after a ":" in the user part
  std::string host;                     // as written, possibly empty; an IPv6 literal keeps its brackets
  std::optional<std::string> port;      // the digits after ":", 1 to 5 of them, at most 65535
  std::string path;                     // empty or beginning with "/"
  std::optional<std::string> query;     // after "?", possibly empty
  std::optional<std::string> fragment;  // after "#", possibly empty

  // Parses "scheme://authority path ?query #fragment" (RFC 3986, absolute
  // form with an authority). Strict, so that every later parser of the text
  // (libcurl's included) splits it the same way: only the printable ASCII
  // characters RFC 3986 allows in each part, "%" only before two hex digits;
  // a host made of letters, digits, "-", ".", "_" and "~", or an IPv6 address
  // in brackets (no zone). Returns nullopt for anything else: white space,
  // control or non-ASCII characters, a backslash, a second "@", no "//" after
  // the scheme, a bad port.
  static std::optional<Url> parse(std::string_view text);

  // The host lowercased without IPv6 brackets ("::1" for "[::1]").
  std::string hostName() const;
};

// Whether `host` (lowercased, with or without IPv6 brackets) is one of the
// loopback names a plain-http server address may use: "localhost",
// "127.0.0.1" and "::1".
bool isLoopbackName(std::string_view host);

}  // namespace vexo

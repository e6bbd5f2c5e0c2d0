#include "support/Url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

namespace vexo {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// True when every character of `part` is allowed by `allowed`, or is a "%"
// followed by two hex digits.
template <class Allowed>
bool isEncoded(std::string_view part, Allowed allowed) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool isPathChar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}
bool isQueryChar(char c) { return isPathChar(c) || c == '?'; }
bool isUserChar(char c) { return isUnreserved(c) || isSubDelim(c); }

bool isHost(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
  }
  return std::all_of(host.begin(), host.end(), isUnreserved);
}

bool isPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) {
    return false;
  }
  return std::atoi(std::string(port).c_str()) <= 65535;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url url;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  url.scheme = std::string(text.substr(0, colon));
  if (!std::all_of(url.scheme.begin(), url.scheme.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    if (!isEncoded(*url.fragment, isQueryChar)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    if (!isEncoded(*url.query, isQueryChar)) return std::nullopt;
    rest = rest.substr(0, question);
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    url.path = std::string(rest.substr(slash));
    if (!isEncoded(url.path, isPathChar)) return std::nullopt;
  }

  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t split = userInfo.find(':');
    url.user = std::string(userInfo.substr(0, split));
    if (split != std::string_view::npos) url.password = std::string(userInfo.substr(split + 1));
    if (!isEncoded(*url.user, isUserChar) ||
        (url.password && !isEncoded(*url.password, isUserChar))) {
      return std::nullopt;
    }
  }
  // The port follows the last ":" outside an IPv6 literal's brackets.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos &&
      (bracket == std::string_view::npos || portColon > bracket)) {
    url.port = std::string(authority.substr(portColon + 1));
    if (!isPort(*url.port)) return std::nullopt;
    authority = authority.substr(0, portColon);
  }
  if (!isHost(authority)) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

std::string Url::hostName() const {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return name;
}

bool isLoopbackName(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace vexo

#include "platform/HttpClient.h"

#include <utility>

#include "support/ProcessShared.h"

namespace vexo {
namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

auto& sharedClient() {
  static ProcessShared<HttpClient, std::shared_ptr<HttpClient> (*)()> instance(
      +[] { return makeCurlHttpClient(); });
  return instance;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> HttpClient::shared() { return sharedClient().get(); }

void HttpClient::setShared(std::shared_ptr<HttpClient> client) {
  sharedClient().set(std::move(client));
}

}  // namespace vexo

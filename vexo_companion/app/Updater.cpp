#include "app/Updater.h"

#include "platform/BundleInfo.h"

namespace vexo {
namespace {

std::optional<std::string> setting(const BundleInfo& info, const char* key) {
  std::optional<std::string> value = info.string(key);
  if (!value) return std::nullopt;
  const std::size_t begin = value->find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  *value = value->substr(begin, value->find_last_not_of(" \t\r\n") - begin + 1);
  if (value->starts_with("$(")) return std::nullopt;
  return value;
}

}  // namespace

Updater::Updater(const BundleInfo& info) {
  std::optional<std::string> feed = setting(info, kFeedKey);
  if (feed && setting(info, kPublicKeyKey)) feed_ = std::move(feed);
}

const Updater& Updater::shared() {
  static const Updater updater(*BundleInfo::main());
  return updater;
}

}  // namespace vexo

#include "platform/BundleInfo.h"

#include <plist/plist.h>

#include <system_error>
#include <utility>

#include "platform/Bundle.h"
#include "support/File.h"
#include "support/ProcessShared.h"

namespace vexo {
namespace {

// An Info.plist is a few kilobytes; the cap bounds what a damaged install
// can make us read.
constexpr std::size_t kInfoPlistLimit = 4 << 20;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Each value is built in place: moving a temporary variant into the optional
// makes GCC 12 (optimising, with sanitizers) warn that the string alternative
// may be read uninitialised.
template <class T, class... Args>
std::optional<BundleInfo::Value> make(Args&&... args) {
  return std::optional<BundleInfo::Value>(std::in_place, std::in_place_type<T>,
                                          std::forward<Args>(args)...);
}

std::optional<BundleInfo::Value> scalar(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return make<bool>(value != 0);
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // libplist stores negative integers as their two's complement.
      return make<std::int64_t>(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return make<double>(value);
    }
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      if (raw == nullptr) return std::nullopt;
      std::unique_ptr<char, FreeDeleter> owned(raw);
      return make<std::string>(raw);
    }
    default:
      return std::nullopt;
  }
}

// Without a usable Info.plist every value is absent, so every switch is off.
std::shared_ptr<const BundleInfo> readMainInfo() {
  std::shared_ptr<const BundleInfo> info;
  if (auto file = Bundle::main()->url("Info", "plist")) info = BundleInfo::fromFile(*file);
  return info ? info : std::make_shared<const BundleInfo>();
}

auto& mainInfo() {
  static ProcessShared<const BundleInfo, std::shared_ptr<const BundleInfo> (*)()> instance(
      readMainInfo);
  return instance;
}

}  // namespace

std::shared_ptr<const BundleInfo> BundleInfo::main() { return mainInfo().get(); }

void BundleInfo::setMain(std::shared_ptr<const BundleInfo> info) { mainInfo().set(std::move(info)); }

std::shared_ptr<const BundleInfo> BundleInfo::fromFile(const std::filesystem::path& file) {
  std::optional<std::string> data;
  try {
    data = file::readFile(file, kInfoPlistLimit);
  } catch (const std::system_error&) {
    return nullptr;
  }
  if (!data || data->empty()) return nullptr;

  // plist_from_memory returns nothing in libplist 2.2: the output pointer is
  // the only sign of success.
  plist_t raw = nullptr;
  plist_from_memory(data->data(), static_cast<std::uint32_t>(data->size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return nullptr;

  Values values;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root.get(), &it);
  if (it == nullptr) return nullptr;
  std::unique_ptr<void, FreeDeleter> ownedIter(it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root.get(), it, &key, &node);
    if (key == nullptr) break;
    std::unique_ptr<char, FreeDeleter> ownedKey(key);
    if (node == nullptr) continue;
    if (auto value = scalar(node)) values.insert_or_assign(key, std::move(*value));
  }
  return std::shared_ptr<const BundleInfo>(new BundleInfo(std::move(values)));
}

BundleInfo BundleInfo::fromValues(Values values) { return BundleInfo(std::move(values)); }

std::optional<BundleInfo::Value> BundleInfo::value(std::string_view key) const {
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return std::nullopt;
}

std::optional<bool> BundleInfo::boolean(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* flag = std::get_if<bool>(&it->second)) return *flag;
  return std::nullopt;
}

std::optional<std::int64_t> BundleInfo::integer(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(&it->second)) return *number;
  return std::nullopt;
}

std::optional<double> BundleInfo::number(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* whole = std::get_if<std::int64_t>(&it->second)) {
    return static_cast<double>(*whole);
  }
  if (const auto* real = std::get_if<double>(&it->second)) return *real;
  return std::nullopt;
}

}  // namespace vexo

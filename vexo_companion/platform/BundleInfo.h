// The application's Info.plist values: identifier, version, feature
// switches and service addresses fixed at build time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vexo {

// Immutable, so one instance may be shared by any number of threads.
class BundleInfo {
 public:
  // The scalar values a property list holds. Integers are read as signed
  // 64-bit values (libplist keeps the bits; values above INT64_MAX come out
  // negative). Arrays, dictionaries, data and dates are not kept.
  using Value = std::variant<std::string, bool, std::int64_t, double>;
  using Values = std::map<std::string, Value, std::less<>>;

  // An empty set: every getter returns nullopt.
  BundleInfo() = default;

  // The main bundle's "Info.plist" (Bundle::main()), read on first use.
  // Never nullptr: a missing or unreadable file gives an empty BundleInfo,
  // so a broken install runs with every feature switch off. Thread-safe.
  static std::shared_ptr<const BundleInfo> main();
  // Replaces what main() returns (tests); nullptr goes back to reading the
  // main bundle's file on the next call. Thread-safe.
  static void setMain(std::shared_ptr<const BundleInfo> info);

  // Reads an XML or binary property list whose root is a dictionary; only
  // its top-level scalar values are kept. Returns nullptr when the file is
  // missing, unreadable, larger than 4 MiB, not a property list, or its root
  // is not a dictionary. Never throws for bad input (std::bad_alloc aside).
  static std::shared_ptr<const BundleInfo> fromFile(const std::filesystem::path& file);
  // Values given directly (tests).
  static BundleInfo fromValues(Values values);

  // The raw value of `key`, or nullopt when absent.
  std::optional<Value> value(std::string_view key) const;
  const Values& values() const { return values_; }

  // Each returns nullopt when the key is absent or holds another type.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  // An integer or real value, as a double. A bool is not a number.
  std::optional<double> number(std::string_view key) const;

  // CFBundleIdentifier.
  std::optional<std::string> bundleIdentifier() const { return string("CFBundleIdentifier"); }

 private:
  explicit BundleInfo(Values values) : values_(std::move(values)) {}

  Values values_;
};

}  // namespace vexo

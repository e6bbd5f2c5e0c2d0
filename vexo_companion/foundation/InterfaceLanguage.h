// The interface language the user chose, stored under
// "appInterfaceLanguage".
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vexo {

class InterfaceLanguage {
 public:
  enum Value { system, simplified, traditional, english };

  // Every case, in the order the settings list them.
  static constexpr std::array<Value, 4> allCases = {system, simplified,
                                                    traditional, english};

  constexpr InterfaceLanguage(Value value) : value_(value) {}  // NOLINT: implicit on purpose

  // The case whose raw value is exactly `raw` (case-sensitive), if any.
  static std::optional<InterfaceLanguage> fromRawValue(std::string_view raw);

  // The stored choice: the case whose raw value equals the text under
  // "appInterfaceLanguage" in the standard user defaults; `system` when the
  // key is absent, not text, or holds anything else.
  static InterfaceLanguage stored();

  // "system", "zh-Hans", "zh-Hant" or "en".
  std::string_view rawValue() const;
  constexpr Value value() const { return value_; }

  // Makes this language the interface language of every later lookup: its
  // "<raw>.lproj" folder of the main bundle with the current locale's region
  // kept, or, for `system` or when that folder is missing or does not open,
  // the main bundle with the auto-updating current locale. Never fails; any
  // thread.
  void apply() const;

  friend constexpr bool operator==(InterfaceLanguage, InterfaceLanguage) = default;

 private:
  Value value_;
};

// The key under which the settings store the choice.
inline constexpr std::string_view kInterfaceLanguageKey = "appInterfaceLanguage";

}  // namespace vexo

template <>
struct std::hash<vexo::InterfaceLanguage> {
  std::size_t operator()(vexo::InterfaceLanguage language) const noexcept {
    return std::hash<std::string_view>()(language.rawValue());
  }
};

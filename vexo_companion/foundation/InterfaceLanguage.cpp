#include "foundation/InterfaceLanguage.h"

#include <unicode/localebuilder.h>
#include <unicode/locid.h>

#include "foundation/LocalizationState.h"
#include "platform/UserDefaults.h"

namespace vexo {
namespace {

constexpr std::string_view kRawValues[] = {"system", "zh-Hans", "zh-Hant", "en"};

// The current locale with its language and script replaced by `languageTag`
// and its region and keywords (such as the calendar) kept.
std::string localeIdentifier(std::string_view languageTag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale current(currentLocaleIdentifier().c_str());
  icu::Locale language = icu::Locale::forLanguageTag(languageTag, status);
  if (U_FAILURE(status)) return std::string(languageTag);
  icu::Locale built = icu::LocaleBuilder()
                          .setLocale(current)
                          .setLanguage(language.getLanguage())
                          .setScript(language.getScript())
                          .setRegion(current.getCountry())
                          .setVariant("")
                          .build(status);
  if (U_FAILURE(status) || built.isBogus()) return language.getName();
  return built.getName();
}

}  // namespace

std::optional<InterfaceLanguage> InterfaceLanguage::fromRawValue(std::string_view raw) {
  for (Value value : allCases) {
    if (kRawValues[value] == raw) return InterfaceLanguage(value);
  }
  return std::nullopt;
}

InterfaceLanguage InterfaceLanguage::stored() {
  std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  std::optional<std::string> raw = defaults ? defaults->string(kInterfaceLanguageKey)
                                            : std::nullopt;
  if (!raw) return system;
  return fromRawValue(*raw).value_or(system);
}

std::string_view InterfaceLanguage::rawValue() const { return kRawValues[value_]; }

void InterfaceLanguage::apply() const {
  std::shared_ptr<const Bundle> main = Bundle::main();
  if (value_ != system && main) {
    std::shared_ptr<const Bundle> bundle;
    if (std::optional<std::filesystem::path> folder = main->url(rawValue(), "lproj")) {
      bundle = Bundle::open(*folder);
    }
    if (bundle) {
      LocalizationState::shared().set(
          std::move(bundle), FormattingLocale::fixed(localeIdentifier(rawValue())));
      return;
    }
  }
  LocalizationState::shared().set(std::move(main),
                                  FormattingLocale::autoupdatingCurrent());
}

}  // namespace vexo

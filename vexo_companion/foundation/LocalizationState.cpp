#include "foundation/LocalizationState.h"

#include <cstdlib>
#include <string_view>

#include <unicode/locid.h>

namespace vexo {
namespace {

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

FormattingLocale FormattingLocale::fixed(std::string identifier) {
  FormattingLocale locale;
  locale.autoupdating_ = false;
  locale.identifier_ = std::move(identifier);
  return locale;
}

std::string FormattingLocale::identifier() const {
  return autoupdating_ ? currentLocaleIdentifier() : identifier_;
}

std::string currentLocaleIdentifier() {
  std::string_view posix;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    posix = environment(name);
    if (!posix.empty()) break;
  }
  // "zh_TW.UTF-8@modifier" -> "zh_TW"
  posix = posix.substr(0, posix.find_first_of(".@"));
  if (posix.empty() || posix == "C" || posix == "POSIX") return "en_US_POSIX";
  icu::Locale locale = icu::Locale::createCanonical(std::string(posix).c_str());
  if (locale.isBogus() || *locale.getLanguage() == '\0') return "en_US_POSIX";
  return locale.getName();
}

LocalizationState& LocalizationState::shared() {
  static LocalizationState* state = new LocalizationState();  // never destroyed: lookups may run during exit
  return *state;
}

LocalizationState::LocalizationState()
    : bundle_(Bundle::main()), locale_(FormattingLocale::autoupdatingCurrent()) {}

std::shared_ptr<const Bundle> LocalizationState::bundle() const {
  std::lock_guard lock(mutex_);
  return bundle_;
}

FormattingLocale LocalizationState::locale() const {
  std::lock_guard lock(mutex_);
  return locale_;
}

void LocalizationState::set(std::shared_ptr<const Bundle> bundle,
                            FormattingLocale locale) {
  std::lock_guard lock(mutex_);
  bundle_ = std::move(bundle);
  locale_ = std::move(locale);
}

}  // namespace vexo

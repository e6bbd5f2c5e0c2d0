#include "foundation/LocalizedDateTime.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include "foundation/LocalizationState.h"

namespace vexo {

std::string localizedDateTime(double secondsSince1970) {
  const std::string identifier = LocalizationState::shared().locale().identifier();
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kMedium, icu::Locale(identifier.c_str())));
  if (!format) return {};
  // ICU keeps the zone it found first; the user's current one is asked anew.
  format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString text;
  format->format(secondsSince1970 * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace vexo

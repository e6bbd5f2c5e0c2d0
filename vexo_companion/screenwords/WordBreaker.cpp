#include "screenwords/WordBreaker.h"

#include <unicode/locid.h>
#include <unicode/ubrk.h>

namespace vexo {

WordBreaker::WordBreaker() {
  UErrorCode status = U_ZERO_ERROR;
  breaker_.reset(icu::BreakIterator::createWordInstance(icu::Locale("zh"), status));
  if (U_FAILURE(status)) breaker_.reset();
}

WordBreaker::~WordBreaker() = default;

std::vector<WordBreaker::Range> WordBreaker::words(const icu::UnicodeString& text) {
  std::vector<Range> tokens;
  if (!breaker_) return tokens;
  breaker_->setText(text);
  int32_t start = breaker_->first();
  for (int32_t end = breaker_->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaker_->next()) {
    // Statuses below UBRK_WORD_NONE_LIMIT mark spaces and punctuation.
    if (breaker_->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) tokens.push_back({start, end});
  }
  return tokens;
}

}  // namespace vexo

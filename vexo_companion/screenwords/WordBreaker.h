// Word tokens of Chinese text: ICU's word break rules for "zh", whose
// dictionary splits Han runs into words (你好世界 -> 你好 | 世界).
#pragma once

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vexo {

// Not thread-safe (ICU break iterators keep their position and text): one
// per thread or per owner.
class WordBreaker {
 public:
  // A token as UTF-16 offsets into the text given to words().
  struct Range {
    int32_t start;
    int32_t end;
  };

  // When ICU cannot build the iterator, valid() is false and no text has
  // words.
  WordBreaker();
  ~WordBreaker();
  WordBreaker(const WordBreaker&) = delete;
  WordBreaker& operator=(const WordBreaker&) = delete;

  bool valid() const { return breaker_ != nullptr; }

  // The word tokens of `text` in order; white space and punctuation between
  // words are not tokens.
  std::vector<Range> words(const icu::UnicodeString& text);

 private:
  std::unique_ptr<icu::BreakIterator> breaker_;
};

}  // namespace vexo

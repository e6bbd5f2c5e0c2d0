// Turns the text lines recognised on one display into screen words: Chinese
// words with their Xiaohe double-pinyin code (two letters per character),
// Latin words with their lowercased letters and digits, and joins of
// neighbouring words on one line ("屏 幕" -> "pkmu", "New York" ->
// "newyork").
//
// Threads: entries() uses the index's own ICU word breaker and run pattern,
// which are not thread-safe: call it from one thread at a time (the owning
// capture's recognition queue); each capture owns its own WordIndex.
// Everything else here may be called from any thread: cachedCode() guards its
// cache with a mutex, code() works with ICU objects of the calling thread's
// own, and the readings table is built once and read-only afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "screenwords/WordIndexEntry.h"
#include "support/Text.h"

namespace vexo {

class WordIndex {
 public:
  using Entry = WordIndexEntry;

  // Character (one grapheme cluster; keys compare by NFC) -> its toneless
  // readings as the dictionary spells them ("lv", "lve"), in file order,
  // duplicates kept.
  using Readings =
      std::unordered_map<std::string, std::vector<std::string>, text::NfcHash, text::NfcEqual>;

  // At most this many entries per frame.
  static constexpr std::size_t kEntryLimit = 2000;
  // At most this many codes are cached; the least recently used goes first.
  static constexpr std::size_t kCodeCacheLimit = 6000;
  // The dictionary file is read only up to this size (Debian's is 0.9 MB).
  static constexpr std::size_t kReadingsFileLimit = 32u << 20;

  // An index over the process-wide readings table (see readings()).
  WordIndex();
  // An index over `readings`, which must outlive it: for tests that need a
  // table other than the installed one.
  explicit WordIndex(const Readings& readings);
  ~WordIndex();
  WordIndex(const WordIndex&) = delete;
  WordIndex& operator=(const WordIndex&) = delete;

  // The entries found in the lines of one frame (UTF-8, in recognition
  // order; ill-formed bytes read as U+FFFD): direct entries (Han runs of 2 to
  // 12 characters, word tokens, Latin words and their pieces), then joins
  // that mix Han and Latin words, then joins of one kind, without repeats and
  // at most kEntryLimit. Joins never cross a line. Throws only
  // std::bad_alloc, and std::length_error for a line over 2 GiB. One thread
  // at a time (see above).
  std::vector<Entry> entries(const std::vector<std::string>& lines);

  // The Xiaohe code of a Chinese text, two letters per character, or nullopt
  // when the text is empty or any character has no reading that keys (no
  // reading at all, a reading such as "ng", a character that is not Han).
  // Each word token is transcribed by ICU's Han-Latin and its letters are
  // split by the characters' luna_pinyin readings; where they do not fit,
  // Han-Latin's own syllables are taken. Han-Latin knows few words, so a
  // polyphone often takes the wrong reading (银行 -> yin xing, 长城 ->
  // zhang cheng). Any thread; the first call on a thread builds that
  // thread's ICU objects (about 0.2 s the first time in a process).
  std::optional<std::string> code(std::string_view chinese) const;

  // code() through this index's cache; only found codes are cached, so a text
  // without a code is worked out again each time. Any thread.
  std::optional<std::string> cachedCode(std::string_view chinese);

  // The Xiaohe key pair of one pinyin syllable, tone marks allowed ("zhuàng"
  // -> "vl", "lüe" -> "lt", "a" -> "aa", "ang" -> "ah"), or nullopt for an
  // empty syllable, one with anything but lowercase letters after the tone
  // marks are taken off, or a final outside the table ("ng", "m", "hm").
  static std::optional<std::string> xiaoheCode(std::string_view syllable);

  // The ASCII letters and digits of `word`, lowercased; everything else is
  // dropped.
  static std::string latinCode(std::string_view word);

  // One reading per character such that the readings, in order, spell
  // `letters` exactly; readings are tried in table order and the first
  // spelling found wins. nullopt when there is none. Any thread.
  std::optional<std::vector<std::string>> segment(
      std::string_view letters, const std::vector<std::string_view>& characters) const;

  // The process-wide table: loadReadings(), run on first use, once per
  // process (a dictionary installed later is seen after a restart).
  static const Readings& readings();

  // The readings of the installed input method's luna_pinyin.dict.yaml (its
  // shipped data folder, see InputMethodBundle); empty when no input method
  // is found or the file cannot be read. Never throws but std::bad_alloc.
  static Readings loadReadings();

  // The readings of one dictionary file: each line "<one character> TAB
  // <reading> [TAB ...]" adds the reading; every other line is ignored.
  // Empty when the file is missing, unreadable, larger than
  // kReadingsFileLimit or not UTF-8. Never throws but std::bad_alloc.
  static Readings readReadings(const std::filesystem::path& file);

 private:
  class Matchers;
  class CodeCache;
  class FrameBuilder;

  const Readings& readings_;
  std::unique_ptr<Matchers> matchers_;
  std::unique_ptr<CodeCache> cache_;
};

}  // namespace vexo

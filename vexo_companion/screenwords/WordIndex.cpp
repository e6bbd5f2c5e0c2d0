#include "screenwords/WordIndex.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "screenwords/Utf16.h"
#include "screenwords/WordBreaker.h"

namespace vexo {
namespace {

// Han runs, and Latin words that start with a letter and may hold dashes or
// full stops between alphanumeric pieces ("foo_bar-baz", "v1.2").
constexpr char16_t kRunPattern[] =
    u"\\p{Han}+|[A-Za-z][A-Za-z0-9_]*(?:[\\p{Pd}.][A-Za-z0-9_]+)*";

// Limits of what becomes an entry, in characters unless said otherwise.
constexpr std::size_t kMinWord = 2;
constexpr std::size_t kMaxRun = 12;           // a whole Han run
constexpr std::size_t kMaxToken = 12;         // a word token; longer ones break joins
constexpr std::size_t kMaxInnerWindow = 8;    // two or three tokens of one run
constexpr std::size_t kMaxLatinBytes = 64;    // a Latin word, in UTF-8 bytes
constexpr std::size_t kMaxPiece = 64;         // a piece of a Latin word
constexpr std::size_t kWindowSpans = 6;       // words a join may look back over
constexpr std::size_t kMaxLatinJoinSpans = 4;  // a join of Latin words only
constexpr int32_t kMaxJoinUnits = 64;         // a join's stretch, in UTF-16 units
constexpr std::size_t kMaxJoinBytes = 128;    // a join's text, in UTF-8 bytes
constexpr std::size_t kMaxHanJoin = 12;       // a Han join without its spaces

std::size_t characterCount(std::string_view text) { return text::graphemeClusters(text).size(); }

}  // namespace

// The index's own ICU objects for entries(): not thread-safe.
class WordIndex::Matchers {
 public:
  Matchers() {
    UErrorCode status = U_ZERO_ERROR;
    runs_ = std::make_unique<icu::RegexMatcher>(icu::UnicodeString(kRunPattern), 0, status);
    if (U_FAILURE(status)) runs_.reset();
  }

  WordBreaker words;
  // Null when ICU cannot compile the pattern: then no line has entries.
  icu::RegexMatcher* runs() { return runs_.get(); }

 private:
  std::unique_ptr<icu::RegexMatcher> runs_;
};

// A least-recently-used map from Chinese text to its code.
class WordIndex::CodeCache {
 public:
  std::optional<std::string> find(std::string_view text) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(text);
    if (found == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  void insert(std::string_view text, const std::string& code) {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(text); found != index_.end()) {
      // Another thread worked it out meanwhile: the same code.
      order_.splice(order_.begin(), order_, found->second);
      return;
    }
    order_.emplace_front(std::string(text), code);
    // The key views the text inside the list node, which never moves.
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() > kCodeCacheLimit) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Order = std::list<std::pair<std::string, std::string>>;  // most recent first
  std::mutex mutex_;
  Order order_;                                                   // guarded by mutex_
  std::unordered_map<std::string_view, Order::iterator> index_;  // guarded by mutex_
};

// The entries of one frame: the set of entries made so far, the three
// output lists, and the joining window of the current line.
class WordIndex::FrameBuilder {
 public:
  explicit FrameBuilder(WordIndex& index) : index_(index) {}

  // Entries past the limit could only come after the first kEntryLimit
  // direct ones: once those are made, the frame is done.
  bool full() const { return direct_.size() >= kEntryLimit; }

  void addLine(const std::string& lineText) {
    icu::RegexMatcher* runs = index_.matchers_->runs();
    if (!runs) return;
    window_.clear();
    const icu::UnicodeString line = utf16::fromUtf8(lineText);
    runs->reset(line);
    UErrorCode status = U_ZERO_ERROR;
    while (!full() && runs->find()) {
      const int32_t start = runs->start(status);
      const int32_t end = runs->end(status);
      if (U_FAILURE(status)) return;
      if (line.charAt(start) < 0x80) {
        latinWord(line, start, end);
      } else {
        hanRun(line, start, end);
      }
    }
  }

  std::vector<Entry> finish() && {
    std::vector<Entry> entries = std::move(direct_);
    for (std::vector<Entry>* joins : {&mixed_, &plain_}) {
      for (Entry& entry : *joins) {
        if (entries.size() >= kEntryLimit) break;
        entries.push_back(std::move(entry));
      }
    }
    if (entries.size() > kEntryLimit) entries.resize(kEntryLimit);
    return entries;
  }

 private:
  // A word on the current line: its UTF-16 range there, its code, and
  // whether it came from a Han run.
  struct Span {
    int32_t start;
    int32_t end;
    std::string code;
    bool isHan;
  };

  void hanRun(const icu::UnicodeString& line, int32_t start, int32_t end) {
    const icu::UnicodeString run = line.tempSubStringBetween(start, end);
    const std::string runText = utf16::toUtf8(run);
    const std::size_t runLength = characterCount(runText);
    if (runLength >= kMinWord && runLength <= kMaxRun) {
      if (std::optional<std::string> code = index_.cachedCode(runText)) add(direct_, *code, runText);
    }
    const std::vector<WordBreaker::Range> tokens = index_.matchers_->words.words(run);
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::string token = utf16::toUtf8(run.tempSubStringBetween(tokens[k].start, tokens[k].end));
      const std::size_t length = characterCount(token);
      std::optional<std::string> code;
      if (length <= kMaxToken) code = index_.cachedCode(token);
      if (!code) {
        window_.clear();
      } else {
        // A one-character token only joins windows.
        if (length >= kMinWord) add(direct_, *code, token);
        step(line, Span{start + tokens[k].start, start + tokens[k].end, std::move(*code), true});
      }
      // The token with its next one or two, as the breaker may split a word.
      for (std::size_t j = k + 1; j <= k + 2 && j < tokens.size(); ++j) {
        const std::string inner = utf16::toUtf8(run.tempSubStringBetween(tokens[k].start, tokens[j].end));
        const std::size_t innerLength = characterCount(inner);
        if (innerLength < kMinWord || innerLength > kMaxInnerWindow) continue;
        if (std::optional<std::string> innerCode = index_.cachedCode(inner)) add(direct_, *innerCode, inner);
      }
    }
  }

  void latinWord(const icu::UnicodeString& line, int32_t start, int32_t end) {
    const std::string word = utf16::toUtf8(line.tempSubStringBetween(start, end));
    std::string code = latinCode(word);
    if (word.size() >= kMinWord && word.size() <= kMaxLatinBytes && code.size() >= kMinWord) {
      add(direct_, code, word);
    }
    // Pieces between underscores, dashes and full stops; the pattern lets
    // nothing else into a word, and the pieces are ASCII.
    const std::size_t wordLength = characterCount(word);
    std::string_view rest = word;
    while (!rest.empty()) {
      std::size_t length = 0;
      while (length < rest.size() && isAsciiAlnum(rest[length])) ++length;
      const std::string_view piece = rest.substr(0, length);
      if (piece.size() >= kMinWord && piece.size() <= kMaxPiece && piece.size() < wordLength) {
        add(direct_, latinCode(piece), std::string(piece));
      }
      std::size_t skip = length;
      while (skip < rest.size() && !isAsciiAlnum(rest[skip])) ++skip;
      rest.remove_prefix(skip);
    }
    step(line, Span{start, end, std::move(code), false});
  }

  static bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }

  // Spaces, dashes and underscores between two words keep them joinable;
  // anything else (a comma, a full stop, a digit) separates them.
  static bool gapJoins(const icu::UnicodeString& line, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; i = line.moveIndex32(i, 1)) {
      const UChar32 c = line.char32At(i);
      const int8_t type = u_charType(c);
      if (type != U_SPACE_SEPARATOR && type != U_DASH_PUNCTUATION && c != u'_') return false;
    }
    return true;
  }

  // Appends `span` to the window and makes the joins that end with it.
  void step(const icu::UnicodeString& line, Span span) {
    if (!window_.empty() && !gapJoins(line, window_.back().end, span.start)) window_.clear();
    if (window_.size() == kWindowSpans) window_.pop_front();
    window_.push_back(std::move(span));
    const Span& newest = window_.back();
    std::string combined;
    bool hasHan = false;
    bool hasLatin = false;
    for (std::size_t i = window_.size(); i-- > 0;) {
      const Span& current = window_[i];
      combined.insert(0, current.code);
      if (newest.end - current.start > kMaxJoinUnits) break;
      hasHan = hasHan || current.isHan;
      hasLatin = hasLatin || !current.isHan;
      const std::size_t spans = window_.size() - i;
      if (spans < 2 || (spans > kMaxLatinJoinSpans && !hasHan)) continue;
      const icu::UnicodeString stretch = line.tempSubStringBetween(current.start, newest.end);
      const std::string stretchText = utf16::toUtf8(stretch);
      if (stretchText.size() > kMaxJoinBytes) continue;
      std::string code = combined;
      if (!hasLatin) {
        std::optional<std::string> hanCode = hanJoinCode(stretch);
        if (!hanCode) continue;
        code = std::move(*hanCode);
      }
      add(hasHan && hasLatin ? mixed_ : plain_, std::move(code), stretchText);
    }
  }

  // Han words that only spaces separate read as the word without them;
  // neighbouring tokens of one run (nothing removed) are covered already.
  std::optional<std::string> hanJoinCode(const icu::UnicodeString& stretch) {
    icu::UnicodeString compact;
    bool removed = false;
    for (int32_t i = 0; i < stretch.length(); i = stretch.moveIndex32(i, 1)) {
      const UChar32 c = stretch.char32At(i);
      if (u_isUWhiteSpace(c)) {
        removed = true;
      } else if (u_ispunct(c)) {
        return std::nullopt;
      } else {
        compact.append(c);
      }
    }
    if (!removed) return std::nullopt;
    const std::string compactText = utf16::toUtf8(compact);
    if (characterCount(compactText) > kMaxHanJoin) return std::nullopt;
    return index_.cachedCode(compactText);
  }

  void add(std::vector<Entry>& list, std::string code, std::string word) {
    Entry entry{std::move(code), std::move(word)};
    if (seen_.insert(entry).second) list.push_back(std::move(entry));
  }

  WordIndex& index_;
  std::unordered_set<Entry, WordIndexEntryHash> seen_;
  std::vector<Entry> direct_;
  std::vector<Entry> mixed_;
  std::vector<Entry> plain_;
  std::deque<Span> window_;
};

WordIndex::WordIndex() : WordIndex(readings()) {}

WordIndex::WordIndex(const Readings& readings)
    : readings_(readings), matchers_(std::make_unique<Matchers>()), cache_(std::make_unique<CodeCache>()) {}

WordIndex::~WordIndex() = default;

std::vector<WordIndex::Entry> WordIndex::entries(const std::vector<std::string>& lines) {
  FrameBuilder frame(*this);
  for (const std::string& line : lines) {
    if (frame.full()) break;
    frame.addLine(line);
  }
  return std::move(frame).finish();
}

std::optional<std::string> WordIndex::cachedCode(std::string_view chinese) {
  if (std::optional<std::string> cached = cache_->find(chinese)) return cached;
  // Worked out outside the cache's lock, so threads do not wait on each
  // other's transcriptions.
  std::optional<std::string> found = code(chinese);
  if (found) cache_->insert(chinese, *found);
  return found;
}

}  // namespace vexo

#include "yaml/YamlTags.h"

#include <cstddef>
#include <initializer_list>

// Hand-written matchers for the resolver's fixed patterns: std::regex lacks
// anchors we can trust and recurses per character.
namespace vexo::yamltag {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A forward-only reader over the scalar's text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  std::string_view rest() const { return text_.substr(pos_); }

  bool accept(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool acceptAny(std::string_view set) {
    if (atEnd() || set.find(text_[pos_]) == std::string_view::npos) {
      return false;
    }
    ++pos_;
    return true;
  }
  template <class Predicate>
  std::size_t acceptWhile(Predicate predicate) {
    std::size_t start = pos_;
    while (!atEnd() && predicate(text_[pos_])) ++pos_;
    return pos_ - start;
  }
  // Exactly `count` digits.
  bool acceptDigits(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!isDigit(peek())) return false;
      ++pos_;
    }
    return true;
  }
  // One or two digits.
  bool acceptShortNumber() {
    if (!acceptDigits(1)) return false;
    acceptDigits(1);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

bool isDigitOrUnderscore(char c) { return isDigit(c) || c == '_'; }

// (":" [0-5]?[0-9])+ ; a two-digit group is taken greedily, which never
// loses a match because a group must be followed by ":" or the end.
bool acceptSexagesimalGroups(Cursor& cursor) {
  std::size_t groups = 0;
  while (cursor.accept(':')) {
    std::string_view rest = cursor.rest();
    if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '5' && isDigit(rest[1])) {
      cursor.acceptDigits(2);
    } else if (!cursor.acceptDigits(1)) {
      return false;
    }
    ++groups;
  }
  return groups > 0;
}

bool isInt(std::string_view text) {
  Cursor cursor(text);
  cursor.acceptAny("-+");
  std::string_view body = cursor.rest();
  if (body.empty()) return false;
  if (body.starts_with("0b")) {
    cursor.accept('0');
    cursor.accept('b');
    return cursor.acceptWhile([](char c) { return c == '0' || c == '1' || c == '_'; }) > 0 &&
           cursor.atEnd();
  }
  if (body.starts_with("0x")) {
    cursor.accept('0');
    cursor.accept('x');
    return cursor.acceptWhile([](char c) { return isHexDigit(c) || c == '_'; }) > 0 &&
           cursor.atEnd();
  }
  if (body == "0") return true;
  if (body[0] == '0') {
    cursor.accept('0');
    return cursor.acceptWhile([](char c) { return (c >= '0' && c <= '7') || c == '_'; }) > 0 &&
           cursor.atEnd();
  }
  if (!isDigit(body[0])) return false;
  cursor.acceptWhile(isDigitOrUnderscore);
  if (cursor.atEnd()) return true;
  return acceptSexagesimalGroups(cursor) && cursor.atEnd();
}

// [eE][-+][0-9]+, optional.
bool acceptExponentThenEnd(Cursor& cursor) {
  if (cursor.acceptAny("eE")) {
    if (!cursor.acceptAny("-+")) return false;
    if (cursor.acceptWhile(isDigit) == 0) return false;
  }
  return cursor.atEnd();
}

bool isFloat(std::string_view text) {
  if (isOneOf(text, {".nan", ".NaN", ".NAN"})) return true;
  Cursor cursor(text);
  bool hasSign = cursor.acceptAny("-+");
  if (isOneOf(cursor.rest(), {".inf", ".Inf", ".INF"})) return true;
  if (cursor.accept('.')) {
    // PyYAML reads a signed leading point ("-.5") as text; so do we.
    if (hasSign || !isDigit(cursor.peek())) return false;
    cursor.acceptWhile(isDigitOrUnderscore);
    return acceptExponentThenEnd(cursor);
  }
  if (!isDigit(cursor.peek())) return false;
  cursor.acceptWhile(isDigitOrUnderscore);
  if (cursor.peek() == ':') {
    if (!acceptSexagesimalGroups(cursor) || !cursor.accept('.')) return false;
    cursor.acceptWhile(isDigitOrUnderscore);
    return cursor.atEnd();
  }
  if (!cursor.accept('.')) return false;
  cursor.acceptWhile(isDigitOrUnderscore);
  return acceptExponentThenEnd(cursor);
}

// 2001-12-14, or 2001-12-14t21:59:43.10-05:00 and its spaced variants.
bool isTimestamp(std::string_view text) {
  Cursor cursor(text);
  if (!cursor.acceptDigits(4) || !cursor.accept('-')) return false;
  if (text.size() == 10 && cursor.acceptDigits(2) && cursor.accept('-') &&
      cursor.acceptDigits(2) && cursor.atEnd()) {
    return true;
  }
  cursor = Cursor(text);
  cursor.acceptDigits(4);
  cursor.accept('-');
  if (!cursor.acceptShortNumber() || !cursor.accept('-') || !cursor.acceptShortNumber()) {
    return false;
  }
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  if (!cursor.acceptAny("Tt") && cursor.acceptWhile(isBlank) == 0) return false;
  if (!cursor.acceptShortNumber() || !cursor.accept(':') || !cursor.acceptDigits(2) ||
      !cursor.accept(':') || !cursor.acceptDigits(2)) {
    return false;
  }
  if (cursor.accept('.')) cursor.acceptWhile(isDigit);
  if (cursor.atEnd()) return true;
  cursor.acceptWhile(isBlank);
  if (cursor.accept('Z')) return cursor.atEnd();
  if (!cursor.acceptAny("-+") || !cursor.acceptShortNumber()) return false;
  if (cursor.accept(':') && !cursor.acceptDigits(2)) return false;
  return cursor.atEnd();
}

}  // namespace

std::string_view resolvePlain(std::string_view text) {
  if (isOneOf(text, {"", "~", "null", "Null", "NULL"})) return kNull;
  if (isOneOf(text, {"yes", "Yes", "YES", "no", "No", "NO",
                     "true", "True", "TRUE", "false", "False", "FALSE",
                     "on", "On", "ON", "off", "Off", "OFF"})) {
    return kBool;
  }
  if (isInt(text)) return kInt;
  if (isFloat(text)) return kFloat;
  if (isTimestamp(text)) return kTimestamp;
  if (text == "<<") return kMerge;
  if (text == "=") return kValue;
  return kStr;
}

}  // namespace vexo::yamltag

// The ".strings" table format: `"key" = "value";` entries, C comments, and
// the old property-list escapes. Tables come from disk, so the parser never
// trusts the text: it checks the encoding first and rejects anything it does
// not understand instead of guessing.
#include "platform/Bundle.h"

#include <cstdint>

#include "support/Text.h"

namespace vexo {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

bool isUnquotedChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Table> parse() {
    Table table;
    if (!skipSpace()) return std::nullopt;
    while (pos_ < text_.size()) {
      auto key = token();
      if (!key || !skipSpace() || pos_ == text_.size()) return std::nullopt;
      std::string value;
      if (text_[pos_] == ';') {
        // The old format lets `"key";` stand for a key that is its own value.
        value = *key;
      } else if (text_[pos_] == '=') {
        ++pos_;
        if (!skipSpace()) return std::nullopt;
        auto parsed = token();
        if (!parsed || !skipSpace() || pos_ == text_.size() || text_[pos_] != ';') {
          return std::nullopt;
        }
        value = std::move(*parsed);
      } else {
        return std::nullopt;
      }
      ++pos_;  // ';'
      table.insert_or_assign(std::move(*key), std::move(value));
      if (!skipSpace()) return std::nullopt;
    }
    return table;
  }

 private:
  // Skips white space and comments. False for a comment left open.
  bool skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        const auto end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  std::optional<std::string> token() {
    if (pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] == '"') return quoted();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isUnquotedChar(text_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<std::string> quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      if (!escape(out)) return std::nullopt;
    }
    return std::nullopt;  // no closing quote
  }

  // Decodes the escape after a backslash into `out`.
  bool escape(std::string& out) {
    const char c = text_[pos_++];
    switch (c) {
      case 'a': out += '\a'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'v': out += '\v'; return true;
      case 'U':
      case 'u': return unicodeEscape(out);
      default: break;
    }
    if (c >= '0' && c <= '7') {
      // Octal escapes name NeXTSTEP characters; only the ASCII half is the
      // same in UTF-8, so anything above it is refused.
      unsigned value = static_cast<unsigned>(c - '0');
      for (int digits = 1; digits < 3 && pos_ < text_.size() && text_[pos_] >= '0' &&
                           text_[pos_] <= '7';
           ++digits) {
        value = value * 8 + static_cast<unsigned>(text_[pos_++] - '0');
      }
      if (value > 0x7F) return false;
      out += static_cast<char>(value);
      return true;
    }
    // Any other escaped character (\" \\ \' included) stands for itself.
    out += c;
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(text_[pos_ + static_cast<std::size_t>(i)]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  // \Uxxxx is one UTF-16 code unit: a high surrogate must be followed by an
  // escaped low surrogate, and the pair becomes one character.
  bool unicodeEscape(std::string& out) {
    auto unit = hex4();
    if (!unit) return false;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;
    if (*unit < 0xD800 || *unit > 0xDBFF) {
      text::appendUtf8(out, *unit);
      return true;
    }
    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' ||
        (text_[pos_ + 1] != 'U' && text_[pos_ + 1] != 'u')) {
      return false;
    }
    pos_ += 2;
    auto low = hex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
    text::appendUtf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>> parseStringsTable(
    std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  // Well-formed UTF-8 only: no overlong forms, no encoded surrogates, nothing
  // past U+10FFFF.
  if (!text::isValidUtf8(text)) return std::nullopt;
  return Parser(text).parse();
}

}  // namespace vexo

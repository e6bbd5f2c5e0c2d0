#include "yaml/YamlDecode.h"

#include <charconv>
#include <limits>
#include <string>

#include "yaml/YamlError.h"
#include "yaml/YamlTags.h"

namespace vexo::yaml {
namespace {

constexpr std::size_t kMaxTextInMessage = 40;

std::string describe(const YamlNode& node) {
  if (node.isMapping()) return "a mapping";
  if (node.isSequence()) return "a sequence";
  const std::string& text = *node.text();
  if (text.size() <= kMaxTextInMessage) return '"' + text + '"';
  std::size_t end = kMaxTextInMessage;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return '"' + text.substr(0, end) + "...\"";
}

[[noreturn]] void fail(const YamlNode& node, std::string_view expected) {
  throw YamlError("expected " + std::string(expected) + ", found " + describe(node),
                  node.mark().line, node.mark().column);
}

std::string withoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Accumulates `digits` in `base` onto `value`; false on a bad digit or
// overflow.
bool accumulate(std::string_view digits, unsigned base, std::uint64_t& value) {
  if (digits.empty()) return false;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (digit >= base || __builtin_mul_overflow(value, base, &value) ||
        __builtin_add_overflow(value, digit, &value)) {
      return false;
    }
  }
  return true;
}

// 190:20:30 -> (190 * 60 + 20) * 60 + 30; groups after the first are < 60.
bool accumulateSexagesimal(std::string_view text, std::uint64_t& value) {
  for (bool first = true;; first = false) {
    std::size_t colon = text.find(':');
    std::uint64_t group = 0;
    if (!accumulate(text.substr(0, colon), 10, group) || (!first && group >= 60) ||
        __builtin_mul_overflow(value, 60u, &value) ||
        __builtin_add_overflow(value, group, &value)) {
      return false;
    }
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

// YAML 1.1 int forms: 0b1010, 017 (octal), 0x1F, 1_000, 190:20:30.
std::optional<std::int64_t> parseInt(std::string_view written) {
  std::string text = withoutUnderscores(written);
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  bool ok;
  if (body.starts_with("0b")) {
    ok = accumulate(body.substr(2), 2, magnitude);
  } else if (body.starts_with("0x")) {
    ok = accumulate(body.substr(2), 16, magnitude);
  } else if (body.find(':') != std::string_view::npos) {
    ok = accumulateSexagesimal(body, magnitude);
  } else if (body.size() > 1 && body[0] == '0') {
    ok = accumulate(body.substr(1), 8, magnitude);
  } else {
    ok = accumulate(body, 10, magnitude);
  }
  if (!ok) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// from_chars, not strtod: the process locale may use a decimal comma.
std::optional<double> parseDecimal(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// YAML 1.1 float forms: 1.5, .5, 1.0e+3, 1_000.5, 190:20:30.15, .inf, .nan.
std::optional<double> parseFloat(std::string_view written) {
  std::string text = withoutUnderscores(written);
  std::string_view body = text;
  double sign = 1;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (body == ".nan" || body == ".NaN" || body == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Sexagesimal: whole groups, then the last one with the fraction.
  double whole = 0;
  bool sexagesimal = false;
  for (std::size_t colon; (colon = body.find(':')) != std::string_view::npos;) {
    std::uint64_t group = 0;
    if (!accumulate(body.substr(0, colon), 10, group)) return std::nullopt;
    whole = whole * 60 + static_cast<double>(group);
    sexagesimal = true;
    body.remove_prefix(colon + 1);
  }
  // from_chars would also take a sign, "inf" and "nan": YAML spells those
  // differently.
  if (body.empty() || !(body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) {
    return std::nullopt;
  }
  std::optional<double> last = parseDecimal(body);
  if (!last) return std::nullopt;
  return sign * (sexagesimal ? whole * 60 + *last : *last);
}

}  // namespace

template <>
std::string decode<std::string>(const YamlNode& node) {
  if (!node.isScalar()) fail(node, "a text");
  return *node.text();
}

template <>
std::int64_t decode<std::int64_t>(const YamlNode& node) {
  if (!node.isScalar() || node.tag() != yamltag::kInt) fail(node, "an integer");
  std::optional<std::int64_t> value = parseInt(*node.text());
  if (!value) fail(node, "an integer within 64 bits");
  return *value;
}

template <>
double decode<double>(const YamlNode& node) {
  if (node.isScalar() && node.tag() == yamltag::kInt) {
    if (std::optional<std::int64_t> value = parseInt(*node.text())) {
      return static_cast<double>(*value);
    }
  }
  if (node.isScalar() && node.tag() == yamltag::kFloat) {
    if (std::optional<double> value = parseFloat(*node.text())) return *value;
  }
  fail(node, "a number");
}

template <>
bool decode<bool>(const YamlNode& node) {
  if (!node.isScalar() || node.tag() != yamltag::kBool) fail(node, "a boolean");
  const std::string& text = *node.text();
  for (std::string_view yes : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (text == no) return false;
  }
  fail(node, "a boolean");
}

template <>
std::vector<std::string> decode<std::vector<std::string>>(const YamlNode& node) {
  if (!node.isSequence()) fail(node, "a sequence of texts");
  std::vector<std::string> texts;
  texts.reserve(node.elements().size());
  for (const YamlNode& element : node.elements()) texts.push_back(decode<std::string>(element));
  return texts;
}

template <class T>
std::optional<T> decodeChild(const YamlNode& mapping, std::string_view key) {
  if (!mapping.isMapping()) fail(mapping, "a mapping");
  const YamlNode* value = mapping.lookup(key);
  if (!value || value->isNull()) return std::nullopt;
  try {
    return decode<T>(*value);
  } catch (const YamlError& error) {
    throw YamlError("key \"" + std::string(key) + "\": " + error.problem(), error.line(),
                    error.column());
  }
}

template std::optional<std::string> decodeChild(const YamlNode&, std::string_view);
template std::optional<std::int64_t> decodeChild(const YamlNode&, std::string_view);
template std::optional<double> decodeChild(const YamlNode&, std::string_view);
template std::optional<bool> decodeChild(const YamlNode&, std::string_view);
template std::optional<std::vector<std::string>> decodeChild(const YamlNode&, std::string_view);

}  // namespace vexo::yaml

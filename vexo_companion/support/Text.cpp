#include "support/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace vexo::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `s`, or, when it is
// ill-formed, minus the length of its maximal subpart (at least 1).
// Follows the table of well-formed byte sequences in the Unicode standard
// (3.9, Table 3-7).
long sequenceAt(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return -1;  // continuation byte, C0, C1 or F5..FF: never a lead
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return -static_cast<long>(i);
    const unsigned char b = byte(i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -static_cast<long>(i);
  }
  return static_cast<long>(length);
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

const icu::Normalizer2& nfcNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    throw std::runtime_error(std::string("ICU NFC data unavailable: ") + u_errorName(status));
  }
  return *normalizer;
}

icu::StringPiece piece(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text over 2 GiB");
  return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

// Normalizes text already known to be well-formed.
std::string normalizeValid(std::string_view utf8) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(utf8.size()));
  UErrorCode status = U_ZERO_ERROR;
  nfcNormalizer().normalizeUTF8(0, piece(utf8), sink, nullptr, status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("NFC normalization failed: ") + u_errorName(status));
  }
  return out;
}

// The clusters of a well-formed text whose every character has grapheme
// break property Other (Han, most letters and symbols): no rule joins two
// of those, so each is a cluster of its own. Empty for any other text,
// which needs the full rules. Spares building a break iterator per call,
// which costs several times more than the walk.
std::vector<std::string_view> simpleClusters(std::string_view utf8) {
  std::vector<std::string_view> clusters;
  for (std::size_t at = 0; at < utf8.size();) {
    const DecodedChar c = decodeUtf8(utf8.substr(at));
    if (!c.wellFormed || u_getIntPropertyValue(static_cast<UChar32>(c.scalar),
                                               UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_OTHER) {
      return {};
    }
    clusters.push_back(utf8.substr(at, c.length));
    at += c.length;
  }
  return clusters;
}

}  // namespace

bool isValidUtf8(std::string_view utf8) {
  while (!utf8.empty()) {
    long n = sequenceAt(utf8);
    if (n < 0) return false;
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      out.append(kReplacement);
      return;
    }
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out.append(kReplacement);
  }
}

DecodedChar decodeUtf8(std::string_view utf8) {
  if (utf8.empty()) return {0xFFFD, 0, false};
  const long n = sequenceAt(utf8);
  if (n < 0) return {0xFFFD, static_cast<std::size_t>(-n), false};
  // sequenceAt checked every byte: only the payload bits remain to gather.
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(utf8[i]));
  };
  switch (n) {
    case 1: return {byte(0), 1, true};
    case 2: return {(byte(0) & 0x1F) << 6 | (byte(1) & 0x3F), 2, true};
    case 3:
      return {(byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3, true};
    default:
      return {(byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                  (byte(3) & 0x3F),
              4, true};
  }
}

std::string repairUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    long n = sequenceAt(utf8);
    if (n > 0) {
      out.append(utf8.substr(0, static_cast<std::size_t>(n)));
      utf8.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(kReplacement);
      utf8.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

bool isNfc(std::string_view utf8) {
  if (isAscii(utf8)) return true;
  // ICU handles ill-formed bytes on its own terms; settle validity here so
  // every answer agrees with repairUtf8.
  if (!isValidUtf8(utf8)) return false;
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  UErrorCode status = U_ZERO_ERROR;
  bool normalized = nfcNormalizer().isNormalizedUTF8(piece(utf8), status);
  return U_SUCCESS(status) && normalized;
}

std::string nfc(std::string_view utf8) {
  if (isNfc(utf8)) return std::string(utf8);
  if (!isValidUtf8(utf8)) {
    std::string repaired = repairUtf8(utf8);
    return isNfc(repaired) ? repaired : normalizeValid(repaired);
  }
  return normalizeValid(utf8);
}

bool nfcEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isNfc(a) && isNfc(b)) return false;
  return nfc(a) == nfc(b);
}

bool nfcLess(std::string_view a, std::string_view b) {
  // std::string_view compares chars as unsigned bytes: code point order.
  if (isNfc(a) && isNfc(b)) return a < b;
  return nfc(a) < nfc(b);
}

std::size_t nfcHash(std::string_view text) {
  if (isNfc(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string>{}(nfc(text));
}

std::string lowercase(std::string_view utf8) {
  if (isAscii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string repaired = isValidUtf8(utf8) ? std::string(utf8) : repairUtf8(utf8);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(repaired.size()));
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian rules, whatever the
  // process locale says.
  icu::CaseMap::utf8ToLower("", 0, piece(repaired), sink, nullptr, status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("lowercase mapping failed: ") + u_errorName(status));
  }
  return out;
}

std::string_view trimmedWhitespace(std::string_view utf8) {
  auto isWhiteSpace = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const DecodedChar c = decodeUtf8(utf8.substr(at));
    if (!c.wellFormed || !isWhiteSpace(c.scalar)) {
      if (begin == utf8.size()) begin = at;
      end = at + c.length;
    }
    at += c.length;
  }
  return begin == utf8.size() ? std::string_view() : utf8.substr(begin, end - begin);
}

std::vector<std::string_view> graphemeClusters(std::string_view utf8) {
  std::vector<std::string_view> clusters;
  if (utf8.empty()) return clusters;
  if (isAscii(utf8) && utf8.find('\r') == std::string_view::npos) {
    // Every ASCII character but CR before LF is a cluster of its own.
    for (std::size_t i = 0; i < utf8.size(); ++i) clusters.push_back(utf8.substr(i, 1));
    return clusters;
  }
  if (std::vector<std::string_view> simple = simpleClusters(utf8); !simple.empty()) return simple;
  const icu::StringPiece text = piece(utf8);
  UErrorCode status = U_ZERO_ERROR;
  icu::LocalUTextPointer utext(utext_openUTF8(nullptr, text.data(), text.length(), &status));
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) breaks->setText(utext.getAlias(), status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("grapheme breaking failed: ") + u_errorName(status));
  }
  // Boundaries are byte offsets into `utf8` (UTF-8 UText's native indexes).
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    clusters.push_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return clusters;
}

}  // namespace vexo::text

#include "platform/TextRecognizer.h"

#include <unicode/uscript.h>

#include <algorithm>

#include "support/Text.h"

namespace vexo {
namespace {

bool isCjk(char32_t c) {
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

PixelRect united(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  return {left, top, std::max(a.x + a.width, b.x + b.width) - left, std::max(a.y + a.height, b.y + b.height) - top};
}

}  // namespace

std::string withoutSpacesBetweenHan(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::string_view spaces;  // the run since the last character, not yet copied
  bool previousCjk = false;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      const std::size_t start = i;
      while (i < line.size() && line[i] == ' ') ++i;
      spaces = line.substr(start, i - start);
      continue;
    }
    const text::DecodedChar decoded = text::decodeUtf8(line.substr(i));
    const bool cjk = decoded.wellFormed && isCjk(decoded.scalar);
    if (!spaces.empty() && !(previousCjk && cjk)) out += spaces;
    spaces = {};
    out += line.substr(i, decoded.length);
    previousCjk = cjk;
    i += decoded.length;
  }
  out += spaces;
  return out;
}

std::vector<RecognizedLine> confidentParts(RecognizedLine line, float minimum) {
  if (line.words.empty()) {
    if (line.confidence < minimum) return {};
    return {std::move(line)};
  }
  if (std::none_of(line.words.begin(), line.words.end(),
                   [&](const RecognizedWord& word) { return word.confidence < minimum; })) {
    return {std::move(line)};
  }
  std::vector<RecognizedLine> parts;
  std::vector<RecognizedWord> words;
  auto finish = [&] {
    if (words.empty()) return;
    words.front().spacesBefore = 0;
    RecognizedLine part{lineText(words), line.confidence, words.front().box, {}};
    for (const RecognizedWord& word : words) part.box = united(part.box, word.box);
    part.words = std::move(words);
    words.clear();
    if (!part.text.empty()) parts.push_back(std::move(part));
  };
  for (RecognizedWord& word : line.words) {
    if (word.confidence < minimum) {
      finish();
    } else {
      words.push_back(std::move(word));
    }
  }
  finish();
  return parts;
}

std::string lineText(const std::vector<RecognizedWord>& words) {
  std::string line;
  for (const RecognizedWord& word : words) {
    if (!line.empty()) line.append(static_cast<std::size_t>(std::max(word.spacesBefore, 0)), ' ');
    line += word.text;
  }
  return withoutSpacesBetweenHan(text::trimmedWhitespace(line));
}

}  // namespace vexo

#include "engine/RimeEngineText.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <map>
#include <memory>
#include <mutex>

namespace vexo::rime_text {
namespace {

// One instance per id for the process; transliterate() runs under the
// mutex because ICU does not promise it is safe to share across threads.
std::mutex gMutex;
std::map<std::string, std::unique_ptr<icu::Transliterator>, std::less<>> gCache;

std::optional<std::string> run(std::string_view id, std::string_view text) {
  std::lock_guard lock(gMutex);
  auto found = gCache.find(id);
  if (found == gCache.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> created(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size()))),
        UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !created) created.reset();
    found = gCache.emplace(std::string(id), std::move(created)).first;
  }
  if (!found->second) return std::nullopt;
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  found->second->transliterate(value);
  std::string out;
  value.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> transform(std::string_view id, std::string_view text) {
  return run(id, text);
}

std::optional<std::string> stripDiacritics(std::string_view text) {
  return run("NFD; [:Nonspacing Mark:] Remove; NFC", text);
}

std::string trimWhitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin),
                                 static_cast<std::size_t>(end - begin)));
}

}  // namespace vexo::rime_text

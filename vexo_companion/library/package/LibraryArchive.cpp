#include "library/package/LibraryArchive.h"

#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "library/package/LibraryDocument.h"
#include "library/package/LibraryDocumentPlist.h"
#include "library/LibraryPolicy.h"
#include "library/package/lzfse/Lzfse.h"
#include "support/Uuid.h"

namespace vexo::library {
namespace {

constexpr std::string_view kArchiveMagic = "RIMELIB2";
constexpr std::size_t kRawLengthOffset = 8;
static_assert(kArchiveMagic.size() == kRawLengthOffset);
static_assert(kRawLengthOffset + 8 == LibraryArchive::kHeaderSize);

// Room the LZFSE encoder may need beyond the input, as the format's own
// reference sizes it.
constexpr std::size_t kEncodeSlack = 65536;

AppError sizeLimitError() {
  return AppError(localizedString("thisLibraryPackageExceedsItsSizeLimit",
                                  "This library package exceeds its size limit."));
}

void putLittleEndian64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getLittleEndian64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

FilesMap readDocument(std::string_view plist, std::uint64_t limit) {
  LibraryDocument document;
  try {
    document = decodeDocumentPlist(plist, limit);
  } catch (const DocumentContentTooLarge&) {
    throw sizeLimitError();
  }
  if (document.version != kLibraryDocumentVersion) {
    // Older versions are refused too: none was ever written.
    throw AppError(localizedString("updateToOpenArchive",
                                   "Update Little Vexoling to open this library package."));
  }
  validate(document.files);
  return std::move(document.files);
}

}  // namespace

std::string_view LibraryArchive::magic() { return kArchiveMagic; }

std::string LibraryArchive::encode(const FilesMap& files, bool compress, std::uint64_t limit) {
  validate(files);
  // The list holds every file's bytes, so a library over the limit is
  // refused before it is copied into a property list.
  std::uint64_t content = 0;
  for (const auto& entry : files) {
    content += entry.second.data.size();
    if (content > limit) throw sizeLimitError();
  }

  std::string plist = encodeDocumentPlist(kLibraryDocumentVersion, makeUuid(), files);
  const std::size_t n = plist.size();
  if (n > limit) throw sizeLimitError();
  if (!compress) return plist;

  std::string package(kHeaderSize + n + n / 16 + kEncodeSlack, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(package.data()) + kHeaderSize;
  const std::size_t c =
      lzfse::encode(std::span<std::uint8_t>(out, package.size() - kHeaderSize), asBytes(plist));
  if (c == 0 || c + kHeaderSize >= n) return plist;
  package.resize(kHeaderSize + c);
  package.replace(0, kArchiveMagic.size(), kArchiveMagic);
  std::string length;
  putLittleEndian64(length, n);
  package.replace(kRawLengthOffset, 8, length);
  return package;
}

FilesMap LibraryArchive::decode(std::string_view package, std::uint64_t limit) {
  if (package.size() > limit) throw sizeLimitError();
  if (!package.starts_with(kArchiveMagic)) return readDocument(package, limit);

  if (package.size() <= kHeaderSize) {
    throw AppError(
        localizedString("theLibraryPackageIsIncomplete", "The library package is incomplete."));
  }
  const std::uint64_t rawLength = getLittleEndian64(package.substr(kRawLengthOffset, 8));
  if (rawLength == 0 || rawLength > limit || rawLength > std::numeric_limits<std::size_t>::max()) {
    throw AppError(localizedString("theLibraryPackageHasAnInvalidSize",
                                   "The library package has an invalid size."));
  }
  // Exactly the declared length: a stream that would produce more fails in
  // the decoder instead of being cut short, and one that produces less is
  // caught by the count.
  const auto size = static_cast<std::size_t>(rawLength);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  const std::optional<std::size_t> produced = lzfse::decode(
      std::span<std::uint8_t>(buffer.get(), size), asBytes(package.substr(kHeaderSize)));
  if (!produced || *produced != size) {
    throw AppError(
        localizedString("theLibraryPackageIsDamaged", "The library package is damaged."));
  }
  return readDocument(std::string_view(reinterpret_cast<const char*>(buffer.get()), size), limit);
}

}  // namespace vexo::library

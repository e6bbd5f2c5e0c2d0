// The library package: the byte form of one library snapshot, as the cloud
// sync stores it in records and in its cached copy of the last revision.
//
// A package is a LibraryDocument (version 1, a new random id, the files) as
// a binary property list, in one of two forms:
//   compressed: "RIMELIB2" | raw length, u64 little-endian | LZFSE stream
//               of the list (offsets 0, 8, 16)
//   bare:       the list itself ("bplist00...")
// The compressed form is written only when it saves more than its 16-byte
// header. The reader tells the forms apart by the magic.
//
// Pure functions of their arguments (apart from the random id): any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "library/LibraryFile.h"

namespace vexo::library {

class LibraryArchive {
 public:
  LibraryArchive() = delete;

  static constexpr std::size_t kHeaderSize = 16;

  // The 8 magic bytes "RIMELIB2" that open the compressed form.
  static std::string_view magic();

  // The package of `files`, compressed when `compress` and worthwhile.
  // Throws AppError: the validation errors of validate() (nothing is
  // encoded); "This library package exceeds its size limit." when the
  // property list would be longer than `limit` bytes (the limit applies to
  // the list, not to the package). Also std::bad_alloc and
  // std::system_error (no random bytes for the id).
  static std::string encode(const FilesMap& files, bool compress, std::uint64_t limit);

  // The files of `package`. Checks in this order and throws AppError with:
  // "This library package exceeds its size limit." when `package` is longer
  // than `limit` (before anything else is looked at); for the compressed
  // form "The library package is incomplete." (16 bytes or fewer), "The
  // library package has an invalid size." (raw length 0 or over `limit`),
  // "The library package is damaged." (the stream is malformed or does not
  // decode to exactly the raw length); "Update Little Vexoling to open this
  // library package." when the document's version is not 1; the errors of
  // validate() for its files (two paths equal by NFC, which one files map
  // cannot hold, fail as duplicates while the list is read). A property list that cannot be read as a
  // document throws PlistDecodingError (see LibraryDocumentPlist.h): only
  // binary lists are read, as only binary ones are written. A document whose
  // files, data shared between files counted for each, hold more than
  // `limit` bytes fails with the size-limit error: the reader never
  // allocates much beyond `limit`. The document's id is read, not returned.
  static FilesMap decode(std::string_view package, std::uint64_t limit);
};

}  // namespace vexo::library

// The property-list form of a LibraryDocument:
//   { "version": integer, "id": UUID text,
//     "files": { path: { "data": data, "bundled": Boolean }, ... } }
// written as a binary property list through libplist and read back with
// BinaryPlistReader (libplist's own reader is not safe on untrusted bytes).
// Plain functions of their arguments: any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "library/LibraryFile.h"
#include "library/package/LibraryDocument.h"

namespace vexo::library {

// Thrown by decodeDocumentPlist when the document's file contents exceed the
// caller's limit.
class DocumentContentTooLarge : public std::length_error {
 public:
  using std::length_error::length_error;
};

// The binary property list ("bplist00") of a document with these fields, in
// the files map's order. Checks nothing about the paths beyond what the
// format needs; callers validate the files first. Throws
// std::invalid_argument when `id` is not a UUID text or a path holds NUL or
// is not UTF-8 (libplist would cut or garble it), std::length_error when the
// list could reach 4 GiB (libplist's length is 32 bits), std::bad_alloc.
std::string encodeDocumentPlist(std::int64_t version, std::string_view id, const FilesMap& files);
std::string encodeDocumentPlist(const LibraryDocument& document);

// Reads a document from a binary property list, strictly typed; keys other
// than the listed ones are ignored, and the version is returned as read.
// Throws:
// - PlistDecodingError: not a well-formed binary property list (see
//   BinaryPlistReader), the top object not a dictionary, a key missing,
//   "version" not an integer or outside 64 signed bits, "id" not a string
//   or not a UUID text, "files" not a dictionary of dictionaries, "data" not
//   data, "bundled" not a Boolean;
// - AppError (invalid or duplicate resource) naming the second of two paths
//   that are one key of a FilesMap (equal by NFC), the rule validate()
//   applies to the whole library;
// - DocumentContentTooLarge when the files' bytes total more than
//   `contentLimit`, data shared by several files counted once for each: the
//   bound on what the document makes the reader allocate.
// Paths are not checked otherwise: callers validate the result.
LibraryDocument decodeDocumentPlist(std::string_view plist, std::uint64_t contentLimit);

}  // namespace vexo::library

// One library snapshot as it is exchanged between devices: the files map
// with a format version and an identifier of its own.
#pragma once

#include <cstdint>
#include <string>

#include "library/LibraryFile.h"

namespace vexo::library {

// The only format version written and the only one read.
inline constexpr std::int64_t kLibraryDocumentVersion = 1;

// A plain value; the package codec encodes and decodes it.
struct LibraryDocument {
  std::int64_t version = kLibraryDocumentVersion;
  // A canonical UUID text (see support/Uuid.h), new each time a document is
  // encoded, so two packages of one library differ.
  std::string id;
  FilesMap files;

  friend bool operator==(const LibraryDocument&, const LibraryDocument&) = default;
};

}  // namespace vexo::library

// One file of a Rime resource library, and a library's content as a map
// from relative path to file. The file writer of the Rime folders and every
// library operation pass libraries in this form.
#pragma once

#include <map>
#include <string>

#include "support/Text.h"

namespace vexo {

struct LibraryFile {
  std::string data;      // the file's bytes
  bool bundled = false;  // true when it equals the input method's stock copy

  friend bool operator==(const LibraryFile&, const LibraryFile&) = default;
};

// Relative path ("/"-separated, never starting with "/") to file. Paths are
// compared and ordered by their NFC forms, so composed and decomposed
// spellings of one path are one key.
using FilesMap = std::map<std::string, LibraryFile, text::NfcLess>;

}  // namespace vexo

// Which Chinese script screens are read in. Tesseract cannot tell: each of
// its Chinese models writes what it reads in its own script, so a screen is
// read in the script the user's Rime writes.
#pragma once

#include <filesystem>

#include "platform/TextRecognizer.h"

namespace vexo {

class ScreenScript {
 public:
  // The script the schemas deployed in `rimeUserFolder` write: Simplified
  // when a schema of "build/default.yaml"'s list simplifies (a simplifier
  // to Simplified, "t2s", whose option is on: reset to 1 by the schema,
  // else saved on in "user.yaml"); Traditional when none does and one
  // writes Traditional (such a simplifier off, or one to a Traditional
  // variant on); Simplified when the schemas say neither (their dictionary
  // writes one script, as wanxiang's does) or cannot be read. Never throws
  // but std::bad_alloc. Any thread.
  static HanScript written(const std::filesystem::path& rimeUserFolder);

  // written() of the input method's user folder (locations::rimeUserFolder).
  static HanScript current();
};

}  // namespace vexo

// Grey test images stored as binary PGM ("P5", 8 bits).
#pragma once

#include <filesystem>

#include "platform/GreyImage.h"

namespace vexo::test {

// Reads a binary PGM with a maximum value of 255 (comments allowed in the
// header). Throws std::runtime_error when the file is missing or not such
// a PGM.
GreyImage readPgm(const std::filesystem::path& file);

}  // namespace vexo::test

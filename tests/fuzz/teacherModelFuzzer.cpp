// Loads arbitrary bytes as a teacher model file. The loader maps files, so
// each input goes through a real file in a private temporary folder.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzFiles.h"
#include "vexo_modelengine.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = vexo::fuzz::fuzzFilePath("ContextTeacher.bin");
  vexo::fuzz::writeFuzzFile(path, data, size);
  vexo_lm_free(vexo_lm_load(path.c_str()));
  return 0;
}

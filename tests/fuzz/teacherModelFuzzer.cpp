// Loads arbitrary bytes as a teacher model file. The loader maps files, so
// each input goes through a real file in a private temporary folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vexo_modelengine.h"

namespace {

const std::string& modelPath() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexo-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static std::string folder = pattern;
    std::atexit([] {
      std::remove((folder + "/ContextTeacher.bin").c_str());
      ::rmdir(folder.c_str());
    });
    return pattern + "/ContextTeacher.bin";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = modelPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  vexo_lm_free(vexo_lm_load(path.c_str()));
  return 0;
}

// Loads arbitrary bytes as a pinyin decoder file and as a reading lexicon
// file; a lexicon that loads is then searched through the segmentation
// check. The loaders map files, so each input goes through a real file in a
// private temporary folder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzFiles.h"
#include "vexo_modelengine.h"

namespace {

void checkSome(const VexoPinyinLexicon* lexicon, const std::uint8_t* data, std::size_t size) {
  static const char* const kKeys[] = {"nihao", "nihc", "a", "xian", "zhuangzhuang"};
  const int32_t tokens[] = {0, 1, 2, 3, 10, 255, 256, 65535, 12289, 20, 21, 22};
  for (const char* keys : kKeys) {
    const std::size_t length = std::string(keys).size();
    for (std::size_t count = 1; count <= std::min<std::size_t>(length, sizeof tokens / sizeof tokens[0]); ++count)
      for (uint32_t mode = 0; mode < 2; ++mode) vexo_p2h_lexicon_check(lexicon, mode, keys, length, tokens, count);
  }
  // The input's own last bytes as keys, against ids read from its start.
  const std::size_t length = std::min<std::size_t>(size, 16);
  int32_t own[16];
  for (std::size_t i = 0; i < length; ++i) own[i] = data[i] | (data[(i + 1) % size] << 8);
  for (std::size_t count = 1; count <= length; ++count)
    for (uint32_t mode = 0; mode < 2; ++mode)
      vexo_p2h_lexicon_check(lexicon, mode, reinterpret_cast<const char*>(data + size - length), length, own, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = vexo::fuzz::fuzzFilePath("PinyinModel.bin");
  vexo::fuzz::writeFuzzFile(path, data, size);
  vexo_p2h_free(vexo_p2h_load(path.c_str()));
  if (VexoPinyinLexicon* lexicon = vexo_p2h_lexicon_load(path.c_str())) {
    checkSome(lexicon, data, size);
    vexo_p2h_lexicon_free(lexicon);
  }
  return 0;
}

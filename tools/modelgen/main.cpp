// vexo-modelgen: writes the model files generated from Rime data.
//   vexo-modelgen OUTPUT_FOLDER [RIME_DATA_FOLDER]
//     the key-recovery models "phonetic.bin" and "characters.bin";
//   vexo-modelgen --decoder-lexicon OUTPUT_FOLDER [RIME_DATA_FOLDER]
//     the sentence decoder's "PinyinDecoderLexicon.bin" and the vocabulary
//     "ContextTeacher.vocab.json" that gives the application its ids.
// RIME_DATA_FOLDER defaults to Debian's /usr/share/rime-data. The two run as
// separate steps so that a build can make them side by side.
#include <exception>
#include <iostream>
#include <string_view>

#include "KeyRecoveryModelGenerator.h"
#include "RimeLexicon.h"

int main(int argc, char** argv) {
  const bool decoderLexicon = argc > 1 && std::string_view(argv[1]) == "--decoder-lexicon";
  const int first = decoderLexicon ? 2 : 1;
  if (argc - first < 1 || argc - first > 2) {
    std::cerr << "usage: vexo-modelgen [--decoder-lexicon] OUTPUT_FOLDER [RIME_DATA_FOLDER]\n";
    return 2;
  }
  try {
    const auto files = vexo::modelgen::RimeDataFiles::in(argc - first == 2 ? argv[first + 1] : "/usr/share/rime-data");
    if (decoderLexicon)
      vexo::modelgen::writeDecoderLexiconFiles(files, argv[first]);
    else
      vexo::modelgen::writeKeyRecoveryModels(files, argv[first]);
  } catch (const std::exception& e) {
    std::cerr << "vexo-modelgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

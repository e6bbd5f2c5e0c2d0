// vexo-modelgen: writes the key-recovery models generated from Rime data.
//   vexo-modelgen OUTPUT_FOLDER [RIME_DATA_FOLDER]
// RIME_DATA_FOLDER defaults to Debian's /usr/share/rime-data.
#include <exception>
#include <iostream>

#include "KeyRecoveryModelGenerator.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: vexo-modelgen OUTPUT_FOLDER [RIME_DATA_FOLDER]\n";
    return 2;
  }
  try {
    const auto files = vexo::modelgen::RimeDataFiles::in(argc == 3 ? argv[2] : "/usr/share/rime-data");
    vexo::modelgen::writeKeyRecoveryModels(files, argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "vexo-modelgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

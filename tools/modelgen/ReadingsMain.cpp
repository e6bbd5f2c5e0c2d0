// vexo-readings [RIME_DATA_FOLDER]: reads lines of Simplified Han text on
// standard input and writes, per line, the text and how luna_pinyin spells
// it, TAB-separated:
//   text  words  full-pinyin  xiaohe
// words and their keys are separated by spaces;
// the Xiaohe field is empty when a syllable has no Xiaohe code, and all
// three fields are empty when the line is not all readable Han characters.
// The corpus builder runs it, so the training text is read as the
// evaluation reads it. RIME_DATA_FOLDER defaults to /usr/share/rime-data.
#include <exception>
#include <iostream>
#include <string>

#include "ReadingAnnotator.h"
#include "RimeSources.h"
#include "support/Text.h"

int main(int argc, char** argv) {
  using vexo::modelgen::ReadingAnnotator;
  if (argc > 2) {
    std::cerr << "usage: vexo-readings [RIME_DATA_FOLDER] < lines\n";
    return 2;
  }
  try {
    const auto annotator = ReadingAnnotator::fromRimeData(
        vexo::modelgen::RimeDataFiles::in(argc == 2 ? argv[1] : "/usr/share/rime-data"));
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::u32string text;
      std::optional<std::vector<ReadingAnnotator::Word>> words;
      if (vexo::modelgen::decodeUtf8(line, &text)) words = annotator.annotate(text);
      std::string out = line + "\t";
      if (words) {
        std::string pinyin, xiaohe;
        bool typeable = true;
        for (size_t w = 0; w < words->size(); ++w) {
          const std::vector<ReadingAnnotator::Word> word{(*words)[w]};
          const std::string separator = w > 0 ? " " : "";
          out += separator;
          for (char32_t c : word.front().text) vexo::text::appendUtf8(out, c);
          pinyin += separator + ReadingAnnotator::fullPinyin(word);
          const std::optional<std::string> keys = ReadingAnnotator::xiaohe(word);
          typeable = typeable && keys.has_value();
          xiaohe += separator + keys.value_or("");
        }
        out += "\t" + pinyin + "\t" + (typeable ? xiaohe : "");
      } else {
        out += "\t\t";
      }
      std::cout << out << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "vexo-readings: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

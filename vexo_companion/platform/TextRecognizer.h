// Reading the text lines of an image.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/GreyImage.h"
#include "platform/PixelRect.h"

namespace vexo {

// One word of a recognised line as the recognizer split it (a Chinese
// "word" may be a single character).
struct RecognizedWord {
  std::string text;      // UTF-8, no spaces
  PixelRect box;         // in the image's pixels
  int spacesBefore = 0;  // the blanks the recognizer put between it and the word before
};

struct RecognizedLine {
  std::string text;  // UTF-8, no line break: lineText(words)
  float confidence;  // 0 to 1
  PixelRect box = {};  // in the image's pixels
  // Left to right. A line the recognizer could not split is one word.
  std::vector<RecognizedWord> words = {};
};

// How the image given to a recognizer is laid out.
enum class TextLayout {
  // A screen: turned to dark text on light first (see darkTextOnLight),
  // its blocks, columns and lines found by the recognizer.
  screen,
  // Already dark text on light (darkTextOnLight's output, a part of it
  // with white around): whole text lines of one block, top to bottom.
  lines,
};

// Why recognition cannot run. Kinds rather than texts: the feature words
// them for the user.
class TextRecognitionError : public std::runtime_error {
 public:
  enum class Kind {
    dataMissing,  // the language data is not installed
    failed,       // the recognizer gave up on an image
  };
  TextRecognitionError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Not thread-safe: one thread at a time, which may differ between calls.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // The text lines of `image` in reading order, blank ones left out; nullopt
  // when `stop` was requested before recognition ended. Throws
  // TextRecognitionError.
  virtual std::optional<std::vector<RecognizedLine>> recognize(const GreyImage& image, TextLayout layout,
                                                               std::stop_token stop) = 0;
};

// Tesseract with Simplified Chinese, Traditional Chinese and English
// (chi_sim+chi_tra+eng), LSTM engine only: a screen with automatic page
// layout, lines as one uniform block (the automatic layout takes a short
// line of Chinese alone for a picture). Loading
// takes about half a second and 100 MB; keep the object for many images.
// Tesseract's parallel loops are held to the calling thread, so one
// recognition keeps one core busy. Throws TextRecognitionError dataMissing
// when the language data cannot be loaded.
std::unique_ptr<TextRecognizer> makeTesseractRecognizer();

// `line` without the spaces Tesseract puts between Chinese characters:
// spaces with a Han character or CJK punctuation (U+3000..U+303F, full-width
// forms) on both sides are removed, all others kept ("屏 幕 Safari 浏 览
// 器" -> "屏幕 Safari 浏览器"). Ill-formed UTF-8 is kept as it is.
std::string withoutSpacesBetweenHan(std::string_view line);

// The text of a line made of `words`: each word after its blanks (none
// before the first), without the spaces between Han characters.
std::string lineText(const std::vector<RecognizedWord>& words);

}  // namespace vexo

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
  std::string text;         // UTF-8, no spaces
  PixelRect box;            // in the image's pixels
  int spacesBefore = 0;     // the blanks the recognizer put between it and the word before
  float confidence = 1.0f;  // 0 to 1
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
  // What the recognizer reads with ("chi_sim+eng"): two recognizers of one
  // model read an image alike. Empty when that cannot be said, as for a
  // recognizer made for a test. Any thread.
  virtual std::string model() const { return {}; }
};

// The Chinese script a recognizer reads.
enum class HanScript { simplified, traditional };

// Words read with less confidence than this are left out, and their line
// is cut there (see confidentParts). Painted screens read by Tesseract's
// chi_sim+eng: correct words had a confidence of 0.54 or more in 95 cases
// of 100, misread ones 0.57 or less in 90 of 100.
inline constexpr float kMinimumWordConfidence = 0.60f;

// Tesseract with the Chinese of `script` and English (chi_sim+eng or
// chi_tra+eng), LSTM engine only: a screen with automatic page layout,
// lines as one uniform block (the automatic layout takes a short line of
// Chinese alone for a picture). One script only: each of Tesseract's
// Chinese models writes every glyph in its own script (chi_tra reads 们 as
// 們, chi_sim reads 們 as 们) with the same confidence, so with both loaded
// it picks either script word by word. Lines come cut at words read below
// kMinimumWordConfidence. Loading takes about half a second and 100 MB;
// keep the object for many images. Tesseract's parallel loops are held to
// the calling thread, so one recognition keeps one core busy. Throws
// TextRecognitionError dataMissing when the language data cannot be loaded.
std::unique_ptr<TextRecognizer> makeTesseractRecognizer(HanScript script = HanScript::simplified);

// The parts of `line` between its words read below `minimum`, each with
// its words, text and box and the line's confidence; `line` itself when no
// word is below. A line without words is taken as one word of the line's
// confidence.
std::vector<RecognizedLine> confidentParts(RecognizedLine line, float minimum = kMinimumWordConfidence);

// `line` without the spaces Tesseract puts between Chinese characters:
// spaces with a Han character or CJK punctuation (U+3000..U+303F, full-width
// forms) on both sides are removed, all others kept ("屏 幕 Safari 浏 览
// 器" -> "屏幕 Safari 浏览器"). Ill-formed UTF-8 is kept as it is.
std::string withoutSpacesBetweenHan(std::string_view line);

// The text of a line made of `words`: each word after its blanks (none
// before the first), without the spaces between Han characters.
std::string lineText(const std::vector<RecognizedWord>& words);

}  // namespace vexo

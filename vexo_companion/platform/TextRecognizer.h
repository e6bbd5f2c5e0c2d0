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

namespace vexo {

struct RecognizedLine {
  std::string text;  // UTF-8, no line break
  float confidence;  // 0 to 1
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
  virtual std::optional<std::vector<RecognizedLine>> recognize(const GreyImage& image, std::stop_token stop) = 0;
};

// Tesseract with Simplified Chinese, Traditional Chinese and English
// (chi_sim+chi_tra+eng), LSTM engine only, automatic page layout, on the
// image turned to dark text on light (see darkTextOnLight). Loading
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

}  // namespace vexo

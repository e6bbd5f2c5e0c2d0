// The text lines of one display, kept from frame to frame: a frame is read
// whole the first time, and afterwards only where it changed (grown to the
// whole lines there), the lines elsewhere kept as they were read. A
// blinking caret or an edited line then costs the recognition of that line
// rather than of the screen.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/GreyImage.h"
#include "platform/PixelRect.h"
#include "platform/TextRecognizer.h"
#include "screenwords/PreparedFrame.h"

namespace vexo {

// Not thread-safe: one thread at a time (a display reader's queue).
class ScreenText {
 public:
  // More regions than this, or regions covering more than a third of the
  // screen, are read as one whole screen: it costs no more and reads as
  // the first frame did.
  static constexpr std::size_t kMostRegions = 24;
  // White around a region given to the recognizer.
  static constexpr int kPadding = 8;
  // Regions read lately are remembered by their pixels, this many of at
  // most so many pixels each: a caret blinking on a line nobody types on
  // shows that line in two states, and each is read once.
  static constexpr std::size_t kRemembered = 8;
  static constexpr std::size_t kRememberedPixels = 128 * 1024;

  // What the last read() recognised.
  struct Reading {
    bool whole = false;              // the whole screen
    std::vector<PixelRect> regions;  // else these parts (none: nothing changed)
    std::size_t remembered = 0;      // of which this many were read before
  };

  // The lines on `screen` now, in reading order: the whole screen read
  // (TextLayout::screen) the first time, after forget() and when its size
  // changed; otherwise the lines of the last read with the changed regions
  // read again (TextLayout::lines). nullopt when `stop` ended recognition
  // early. Throws what the recognizer throws. Nothing is kept from a read
  // that did not end with lines: the next read compares with the last
  // complete one.
  std::optional<std::vector<RecognizedLine>> read(GreyImage screen, TextRecognizer& recognizer, std::stop_token stop);

  // The next read is whole (the display showed nothing in between).
  void forget();

  const Reading& lastReading() const { return reading_; }

  // `lines` with the words whose middle lies in `region` taken out (a line
  // left with none goes; one left with some keeps its confidence) and
  // `found` (the lines read there) put in the place of the first line that
  // lost a word, else before the first line below the region's top.
  static std::vector<RecognizedLine> replaced(std::vector<RecognizedLine> lines, const PixelRect& region,
                                              std::vector<RecognizedLine> found);

 private:
  struct Remembered {
    GreyImage part;                     // as given to the recognizer
    std::vector<RecognizedLine> lines;  // as it read them
  };
  // The lines of the last read with `regions` of `frame` read again;
  // `recalled` counts the regions remembered. nullopt when stopped.
  std::optional<std::vector<RecognizedLine>> readRegions(PreparedFrame& frame, const std::vector<PixelRect>& regions,
                                                         TextRecognizer& recognizer, std::stop_token stop,
                                                         std::size_t& recalled);
  // The remembered lines of `part`, if it was read lately.
  std::optional<std::vector<RecognizedLine>> recall(const GreyImage& part);
  void remember(GreyImage part, const std::vector<RecognizedLine>& lines);

  GreyImage previous_;
  bool known_ = false;
  std::vector<RecognizedLine> lines_;
  Reading reading_;
  std::deque<Remembered> remembered_;  // the latest first
};

}  // namespace vexo

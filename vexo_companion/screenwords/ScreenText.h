// The text lines of one display, kept from frame to frame: a frame is read
// whole the first time, and afterwards only where it changed (grown to the
// whole lines there), the lines elsewhere kept as they were read. A
// blinking caret or an edited line then costs the recognition of that line
// rather than of the screen. The last reading is also kept beyond the
// object (Kept), so that the next capture session, which starts with the
// user's next composition, reads only what changed meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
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

  // The latest readings of screens, kept for the ScreenTexts to come: their
  // first read starts from the kept reading of the same size and
  // recognizer model that differs least from their screen (what is the
  // same there, pixel for pixel, reads the same). Thread-safe.
  class Kept {
   public:
    // One per display, for the common one or two; a few megabytes each.
    static constexpr std::size_t kReadings = 2;

    struct Reading {
      GreyImage screen;
      std::vector<RecognizedLine> lines;
      std::string model;
    };
    // Keeps `reading` as `owner`'s latest, in place of its earlier one.
    void keep(std::uint64_t owner, std::shared_ptr<const Reading> reading);
    // The reading to start `screen` from, or null.
    std::shared_ptr<const Reading> closest(const GreyImage& screen, const std::string& model) const;

   private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, std::shared_ptr<const Reading>>> readings_;  // guarded; latest first
  };
  // The process's readings, which display readers share.
  static std::shared_ptr<Kept> sharedKept();

  // Without `kept`, each ScreenText starts with a whole read.
  explicit ScreenText(std::shared_ptr<Kept> kept = {});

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

  // Starts from the kept reading closest to `screen`, if any.
  void adopt(const GreyImage& screen, const std::string& model);
  // Hands the last complete reading to `kept_`.
  void share(const std::string& model);

  std::shared_ptr<Kept> kept_;
  std::uint64_t id_;
  GreyImage previous_;
  bool known_ = false;
  std::vector<RecognizedLine> lines_;
  Reading reading_;
  std::deque<Remembered> remembered_;  // the latest first
};

}  // namespace vexo

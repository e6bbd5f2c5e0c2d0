#include "screenwords/ScreenText.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <utility>

#include "screenwords/LineRegions.h"
#include "screenwords/PreparedFrame.h"

namespace vexo {
namespace {

bool holdsMiddleOf(const PixelRect& region, const PixelRect& box) {
  const int x = box.x + box.width / 2, y = box.y + box.height / 2;
  return x >= region.x && x < region.x + region.width && y >= region.y && y < region.y + region.height;
}

PixelRect united(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  return {left, top, std::max(a.x + a.width, b.x + b.width) - left, std::max(a.y + a.height, b.y + b.height) - top};
}

PixelRect moved(PixelRect box, int dx, int dy) {
  if (box.empty()) return box;
  box.x += dx;
  box.y += dy;
  return box;
}

std::int64_t changedArea(const GreyImage& previous, const GreyImage& next) {
  std::int64_t area = 0;
  for (const PixelRect& change : LineRegions::changes(previous, next)) {
    area += std::int64_t{change.width} * change.height;
  }
  return area;
}

std::atomic<std::uint64_t> nextId{1};

}  // namespace

void ScreenText::Kept::keep(std::uint64_t owner, std::shared_ptr<const Reading> reading) {
  std::shared_ptr<const Reading> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = readings_.begin(); it != readings_.end(); ++it) {
    if (it->first != owner) continue;
    dropped = std::move(it->second);
    readings_.erase(it);
    break;
  }
  readings_.emplace_front(owner, std::move(reading));
  if (readings_.size() > kReadings) {
    dropped = std::move(readings_.back().second);
    readings_.pop_back();
  }
}

std::shared_ptr<const ScreenText::Kept::Reading> ScreenText::Kept::closest(const GreyImage& screen,
                                                                          const std::string& model) const {
  std::vector<std::shared_ptr<const Reading>> candidates;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [owner, reading] : readings_) {
      if (reading->model == model && reading->screen.width == screen.width &&
          reading->screen.height == screen.height) {
        candidates.push_back(reading);
      }
    }
  }
  std::shared_ptr<const Reading> best;
  std::int64_t least = 0;
  for (std::shared_ptr<const Reading>& candidate : candidates) {
    const std::int64_t area = changedArea(candidate->screen, screen);
    if (!best || area < least) {
      best = std::move(candidate);
      least = area;
    }
  }
  return best;
}

std::shared_ptr<ScreenText::Kept> ScreenText::sharedKept() {
  static const auto kept = std::make_shared<Kept>();
  return kept;
}

ScreenText::ScreenText(std::shared_ptr<Kept> kept) : kept_(std::move(kept)), id_(nextId++) {}

void ScreenText::adopt(const GreyImage& screen, const std::string& model) {
  if (!kept_ || model.empty()) return;
  const std::shared_ptr<const Kept::Reading> reading = kept_->closest(screen, model);
  if (!reading) return;
  previous_ = reading->screen;
  lines_ = reading->lines;
  known_ = true;
}

void ScreenText::share(const std::string& model) {
  if (!kept_ || model.empty()) return;
  kept_->keep(id_, std::make_shared<const Kept::Reading>(Kept::Reading{previous_, lines_, model}));
}

std::optional<std::vector<RecognizedLine>> ScreenText::read(GreyImage screen, TextRecognizer& recognizer,
                                                            std::stop_token stop) {
  const std::string model = recognizer.model();
  if (!known_) adopt(screen, model);
  if (known_ && screen.width == previous_.width && screen.height == previous_.height) {
    const std::vector<PixelRect> changed = LineRegions::changes(previous_, screen);
    if (changed.empty()) {
      reading_ = {};
      return lines_;
    }
    PreparedFrame frame(screen);
    std::vector<PixelRect> regions = LineRegions::wholeLines(changed, frame);
    std::int64_t area = 0;
    for (const PixelRect& region : regions) area += std::int64_t{region.width} * region.height;
    if (regions.size() <= kMostRegions && area * 3 <= std::int64_t{screen.width} * screen.height) {
      std::size_t recalled = 0;
      std::optional<std::vector<RecognizedLine>> lines = readRegions(frame, regions, recognizer, stop, recalled);
      if (!lines) return std::nullopt;
      previous_ = std::move(screen);
      lines_ = std::move(*lines);
      reading_ = {false, std::move(regions), recalled};
      share(model);
      return lines_;
    }
  }
  std::optional<std::vector<RecognizedLine>> lines = recognizer.recognize(screen, TextLayout::screen, stop);
  if (!lines) return std::nullopt;
  previous_ = std::move(screen);
  known_ = true;
  lines_ = std::move(*lines);
  reading_ = {true, {}, 0};
  share(model);
  return lines_;
}

std::optional<std::vector<RecognizedLine>> ScreenText::readRegions(PreparedFrame& frame,
                                                                   const std::vector<PixelRect>& regions,
                                                                   TextRecognizer& recognizer, std::stop_token stop,
                                                                   std::size_t& recalled) {
  std::vector<RecognizedLine> lines = lines_;
  for (const PixelRect& region : regions) {
    // The region as the recognizer sees it, with white around.
    GreyImage part(region.width + 2 * kPadding, region.height + 2 * kPadding);
    const GreyImage inner = frame.copy(region);
    for (int y = 0; y < inner.height; ++y) std::copy_n(inner.row(y), inner.width, part.row(y + kPadding) + kPadding);
    std::optional<std::vector<RecognizedLine>> found = recall(part);
    if (found) {
      ++recalled;
    } else {
      found = recognizer.recognize(part, TextLayout::lines, stop);
      if (!found) return std::nullopt;
      remember(std::move(part), *found);
    }
    const int dx = region.x - kPadding, dy = region.y - kPadding;
    for (RecognizedLine& line : *found) {
      line.box = moved(line.box, dx, dy);
      for (RecognizedWord& word : line.words) word.box = moved(word.box, dx, dy);
    }
    lines = replaced(std::move(lines), region, std::move(*found));
  }
  return lines;
}

void ScreenText::forget() {
  known_ = false;
  previous_ = GreyImage();
  lines_.clear();
  reading_ = {};
  remembered_.clear();
}

std::optional<std::vector<RecognizedLine>> ScreenText::recall(const GreyImage& part) {
  for (auto it = remembered_.begin(); it != remembered_.end(); ++it) {
    if (it->part != part) continue;
    std::vector<RecognizedLine> lines = it->lines;
    // The latest first: move it to the front.
    std::rotate(remembered_.begin(), it, std::next(it));
    return lines;
  }
  return std::nullopt;
}

void ScreenText::remember(GreyImage part, const std::vector<RecognizedLine>& lines) {
  if (part.pixels.size() > kRememberedPixels) return;
  remembered_.push_front({std::move(part), lines});
  if (remembered_.size() > kRemembered) remembered_.pop_back();
}

std::vector<RecognizedLine> ScreenText::replaced(std::vector<RecognizedLine> lines, const PixelRect& region,
                                                 std::vector<RecognizedLine> found) {
  std::vector<RecognizedLine> out;
  out.reserve(lines.size() + found.size());
  std::optional<std::size_t> place;
  for (RecognizedLine& line : lines) {
    // A line read without its words is one word.
    std::vector<RecognizedWord> words =
        line.words.empty() ? std::vector<RecognizedWord>{{line.text, line.box, 0}} : line.words;
    std::vector<RecognizedWord> kept;
    for (RecognizedWord& word : words) {
      if (!holdsMiddleOf(region, word.box)) kept.push_back(std::move(word));
    }
    if (kept.size() == words.size()) {
      out.push_back(std::move(line));
      continue;
    }
    if (!place) place = out.size();
    if (kept.empty()) continue;
    RecognizedLine rest{lineText(kept), line.confidence, {}, {}};
    for (const RecognizedWord& word : kept) rest.box = united(rest.box, word.box);
    rest.words = std::move(kept);
    out.push_back(std::move(rest));
  }
  if (!place) {
    place = static_cast<std::size_t>(
        std::find_if(out.begin(), out.end(), [&](const RecognizedLine& line) { return line.box.y > region.y; }) -
        out.begin());
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(*place), std::make_move_iterator(found.begin()),
             std::make_move_iterator(found.end()));
  return out;
}

}  // namespace vexo

// Reading the screen while the user composes: a private Xvfb at 1920x1080
// with a Chinese and an English text window, the screen reader as the
// application runs it and the words file it feeds, and a session in which
// one line of text changes every second (the two windows in turn) while a
// caret blinks at 2 Hz at the end of that line.
//
// Then the start of the next composition, and where the time of one
// changed line goes.
//
// Goal: the screen reading costs at most 0.25 of a core per second of
// composing ("cpu_cores": this process, all threads, over the session),
// with every changed line's words in words.tsv within 2 s
// ("worst_delay_s", and "median_delay_s"; "missed" counts changed lines whose words never came,
// "server_cpu_cores" is the X server's share, for the record).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "BenchContext.h"
#include "ProcessTime.h"
#include "kit/EventLoopWait.h"
#include "kit/TempDir.h"
#include "kit/TextPainter.h"
#include "kit/XImageWindows.h"
#include "kit/XvfbServer.h"
#include "screenwords/DisplayReader.h"
#include "screenwords/ScreenReader.h"
#include "screenwords/ScreenText.h"
#include "screenwords/Snapshot.h"
#include "screenwords/WordIndex.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the user composes; a check run (--smoke) only sees that it
// works. Set by main before any case runs.
std::chrono::seconds composing{30};
constexpr std::chrono::seconds kSmokeComposing{3};

constexpr int kPixelSize = 18;
constexpr int kPitch = 28;
constexpr int kLinesPerWindow = 12;
constexpr int kWindowWidth = 820;
constexpr std::chrono::milliseconds kCaretHalfPeriod{250};

// Each line names a word no other line has, which tells when it was read.
const char* const kPlaces[] = {"北京", "上海", "广州", "深圳", "杭州", "南京", "武汉", "成都", "西安", "重庆",
                               "天津", "苏州", "长沙", "青岛", "大连", "厦门", "昆明", "沈阳", "济南", "郑州",
                               "合肥", "福州", "南昌", "贵阳", "兰州", "太原", "海口", "拉萨", "银川", "西宁",
                               "无锡", "宁波", "温州", "珠海", "佛山", "东莞", "烟台", "洛阳", "桂林", "三亚"};
const char* const kChineseForms[] = {"我们下周去{}参加技术会议", "{}的天气今天很好适合散步", "请把{}的资料发到我的邮箱",
                                     "明天上午从{}出发大约中午到达"};
const char* const kNames[] = {"amber",   "basalt", "cobalt",  "dahlia", "ember",  "falcon", "garnet", "harbor",
                              "indigo",  "jasper", "kestrel", "lagoon", "marble", "nectar", "orchid", "pepper",
                              "quartz",  "raven",  "saffron", "tundra", "umber",  "velvet", "walnut", "willow",
                              "yarrow",  "zephyr", "acorn",   "birch",  "cedar",  "delta",  "fennel", "glacier",
                              "heather", "iris",   "juniper", "kelp",   "laurel", "meadow", "nutmeg", "olive"};
const char* const kEnglishForms[] = {"Meeting notes about the {} project", "Please send the {} report by Friday",
                                     "The {} build passed all of its tests", "We moved the {} release to next week"};

std::string fill(const char* form, const char* word) {
  std::string text = form;
  text.replace(text.find("{}"), 2, word);
  return text;
}

// The i-th line of each language: a form with the i-th unique word.
std::string chineseLine(std::size_t i) { return fill(kChineseForms[i % 4], kPlaces[i % std::size(kPlaces)]); }
std::string englishLine(std::size_t i) { return fill(kEnglishForms[i % 4], kNames[i % std::size(kNames)]); }

// The words file's row of a line's unique word, as it reads while shown.
std::string rowOf(const std::string& line, const std::string& word) {
  for (const vexo::WordIndex::Entry& entry : vexo::WordIndex().entries({line})) {
    if (entry.word == word) return entry.code + "\t" + entry.word + "\t0\n";
  }
  return "\t" + word + "\t0\n";
}

// A text editor's window: a frame with a title bar and a border, and each
// line a window of its own on it, so that one line can change alone.
class TextWindow {
 public:
  TextWindow(vexo::test::XImageWindows& x, vexo::test::TextPainter& painter, int left, int top, const char* title,
             std::vector<std::string> lines)
      : x_(x), painter_(painter), left_(left), top_(top), texts_(std::move(lines)) {
    const int height = 40 + kLinesPerWindow * kPitch + 16;
    vexo::GreyImage frame(kWindowWidth, height, 255);
    for (int y = 0; y < 28; ++y) std::fill_n(frame.row(y), kWindowWidth, std::uint8_t{225});
    painter_.draw(frame, 12, 5, title, 15, 60);
    for (int y = 0; y < height; ++y) {
      frame.row(y)[0] = frame.row(y)[kWindowWidth - 1] = 150;
    }
    std::fill_n(frame.row(height - 1), kWindowWidth, std::uint8_t{150});
    x_.show(frame, left_, top_);
    for (std::size_t i = 0; i < texts_.size(); ++i) lineWindows_.push_back(showLine(i, texts_[i]));
  }

  // Shows `text` on line `i`; the old line goes once the new one is up.
  void setLine(std::size_t i, std::string text) {
    const std::uint32_t old = lineWindows_[i];
    lineWindows_[i] = showLine(i, text);
    x_.close(old);
    texts_[i] = std::move(text);
  }

  // Where the caret stands after line `i`'s text.
  std::pair<int, int> caretAfter(std::size_t i) {
    return {left_ + 16 + painter_.width(texts_[i], kPixelSize) + 2, lineTop(i) + 4};
  }

 private:
  int lineTop(std::size_t i) const { return top_ + 40 + static_cast<int>(i) * kPitch; }

  std::uint32_t showLine(std::size_t i, const std::string& text) {
    vexo::GreyImage line(kWindowWidth - 24, kPitch, 255);
    painter_.draw(line, 4, 4, text, kPixelSize);
    return x_.show(line, left_ + 12, lineTop(i));
  }

  vexo::test::XImageWindows& x_;
  vexo::test::TextPainter& painter_;
  int left_;
  int top_;
  std::vector<std::string> texts_;
  std::vector<std::uint32_t> lineWindows_;
};

// Skips the benchmark, saying why, where no X server or font can be had.
bool skippedWithoutAScreen(benchmark::State& state) {
  for (const std::string& why : {vexo::test::XvfbServer::unavailable(), vexo::test::TextPainter::unavailable()}) {
    if (why.empty()) continue;
    state.SkipWithError(why.c_str());
    return true;
  }
  return false;
}

void BM_Composing(benchmark::State& state) {
  if (skippedWithoutAScreen(state)) return;
  vexo::test::XvfbServer server;
  vexo::test::TextPainter painter;
  std::optional<vexo::test::XImageWindows> x(std::in_place);
  std::size_t nextChinese = 0, nextEnglish = 0;
  std::vector<std::string> chinese, english;
  for (int i = 0; i < kLinesPerWindow; ++i) {
    chinese.push_back(chineseLine(nextChinese++));
    english.push_back(englishLine(nextEnglish++));
  }
  TextWindow chineseWindow(*x, painter, 60, 80, "文本编辑器", chinese);
  TextWindow englishWindow(*x, painter, 1000, 120, "Text Editor", english);

  vexo::EventLoop loop;
  vexo::EventLoopMainQueue queue(loop);
  vexo::ScopedMainQueue installed(queue);
  vexo::test::TempDir folder;
  vexo::Snapshot snapshot(folder / "Glanceword", queue);
  const auto wordsFile = folder / "Glanceword" / std::string(vexo::Snapshot::kFileName);

  struct Change {
    std::string row;
    Clock::time_point shown;
  };
  std::vector<Change> pending;
  std::vector<double> delays;
  std::size_t updates = 0;
  vexo::ScreenReader::Services services = vexo::ScreenReader::Services::standard();
  // The windows belong to this process, which the application leaves out;
  // another process stands in, so the text stays readable.
  services.excludedProcesses = [] { return std::vector<pid_t>{1}; };
  auto reader = std::make_unique<vexo::ScreenReader>(
      [&](const vexo::ScreenReader::Entries& entries) {
        ++updates;
        snapshot.update(entries, std::chrono::system_clock::now());
        const std::string words = vexo::file::readFile(wordsFile, 16 << 20).value_or("");
        const auto now = Clock::now();
        std::erase_if(pending, [&](const Change& change) {
          if (words.find(change.row) == std::string::npos) return false;
          delays.push_back(std::chrono::duration<double>(now - change.shown).count());
          return true;
        });
      },
      [](std::size_t, std::exception_ptr) {}, std::move(services));
  // Loads the readings and the word breaker before the session does.
  rowOf(chineseLine(0), kPlaces[0]);
  reader->refresh(true);
  // The first frame is read whole: wait for it before composing.
  if (!vexo::test::runLoopUntil(
          loop, [&] { return updates > 0; }, 120s)) {
    vexo::bench::fail(state, "the screen was never read");
    return;
  }

  double cpu = 0, serverCpu = 0;
  std::size_t changes = 0;
  for (auto _ : state) {
    const double cpuBefore = vexo::bench::processSeconds();
    const double serverBefore = vexo::bench::processSeconds(server.pid());
    const auto start = Clock::now();
    std::optional<std::uint32_t> caret;
    std::pair<int, int> caretPlace{0, 0};
    auto nextChange = start;
    auto nextBlink = start;
    while (Clock::now() - start < composing) {
      const auto now = Clock::now();
      if (now >= nextChange) {
        // Lines change from the top down, the two windows in turn.
        const bool inChinese = changes % 2 == 0;
        const std::size_t line = (changes / 2) % kLinesPerWindow;
        const std::string text = inChinese ? chineseLine(nextChinese++) : englishLine(nextEnglish++);
        const std::string word =
            inChinese ? kPlaces[(nextChinese - 1) % std::size(kPlaces)] : kNames[(nextEnglish - 1) % std::size(kNames)];
        TextWindow& window = inChinese ? chineseWindow : englishWindow;
        window.setLine(line, text);
        pending.push_back({rowOf(text, word), Clock::now()});
        caretPlace = window.caretAfter(line);
        ++changes;
        nextChange += 1s;
      }
      if (now >= nextBlink) {
        if (caret) {
          x->close(*caret);
          caret.reset();
        } else {
          caret = x->show(vexo::GreyImage(2, 20, 0), caretPlace.first, caretPlace.second);
        }
        nextBlink += kCaretHalfPeriod;
      }
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::min(nextChange, nextBlink) - Clock::now());
      loop.runUntil([] { return false; }, std::max(wait, 0ms) + 1ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = (vexo::bench::processSeconds() - cpuBefore) / wall;
    serverCpu = (vexo::bench::processSeconds(server.pid()) - serverBefore) / wall;
    state.SetIterationTime(wall);
    // The last changes get the same 2 s and some more to show up.
    vexo::test::runLoopUntil(
        loop, [&] { return pending.empty(); }, 5s);
  }
  reader.reset();
  x.reset();
  const double worst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  std::sort(delays.begin(), delays.end());
  const double median = delays.empty() ? 0 : delays[delays.size() / 2];
  state.counters["cpu_cores"] = cpu;
  state.counters["server_cpu_cores"] = serverCpu;
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["worst_delay_s"] = worst;
  state.counters["median_delay_s"] = median;
  state.counters["missed"] = static_cast<double>(pending.size());
}

// A recognizer that counts the time spent in it.
class TimedRecognizer final : public vexo::TextRecognizer {
 public:
  explicit TimedRecognizer(std::unique_ptr<vexo::TextRecognizer> inner) : inner_(std::move(inner)) {}
  std::optional<std::vector<vexo::RecognizedLine>> recognize(const vexo::GreyImage& image, vexo::TextLayout layout,
                                                            std::stop_token stop) override {
    const auto start = Clock::now();
    auto lines = inner_->recognize(image, layout, std::move(stop));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return lines;
  }
  double seconds = 0;

 private:
  std::unique_ptr<vexo::TextRecognizer> inner_;
};

// Where the time of one changed line goes once its frame is captured: the
// screen text's comparison, preparation and regions ("regions_ms"), the
// recognition of the changed lines ("recognition_ms") and the word index
// of the frame's lines ("index_ms"); the iteration's time is their sum.
// The screen is the composing case's two windows, drawn into the image.
void BM_ReadAChangedLine(benchmark::State& state) {
  if (std::string why = vexo::test::TextPainter::unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  vexo::test::TextPainter painter;
  vexo::GreyImage screen(1920, 1080, 255);
  auto drawLine = [&](bool inChinese, std::size_t i, const std::string& text) {
    const int left = inChinese ? 72 : 1012, top = (inChinese ? 120 : 160) + static_cast<int>(i) * kPitch;
    for (int y = top; y < top + kPitch; ++y) std::fill_n(screen.row(y) + left, kWindowWidth - 24, std::uint8_t{255});
    painter.draw(screen, left + 4, top + 4, text, kPixelSize);
  };
  std::size_t nextChinese = 0, nextEnglish = 0;
  for (std::size_t i = 0; i < kLinesPerWindow; ++i) {
    drawLine(true, i, chineseLine(nextChinese++));
    drawLine(false, i, englishLine(nextEnglish++));
  }
  TimedRecognizer recognizer(vexo::makeTesseractRecognizer());
  vexo::ScreenText text;
  vexo::WordIndex index;
  index.entries(vexo::DisplayReader::confidentText(*text.read(screen, recognizer, {})));
  recognizer.seconds = 0;
  double indexing = 0, regions = 0;
  std::size_t changes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool inChinese = changes % 2 == 0;
    const std::size_t line = (changes / 2) % kLinesPerWindow;
    drawLine(inChinese, line, inChinese ? chineseLine(nextChinese++) : englishLine(nextEnglish++));
    ++changes;
    state.ResumeTiming();
    const auto began = Clock::now();
    const double recognizing = recognizer.seconds;
    const auto lines = text.read(screen, recognizer, {});
    const auto start = Clock::now();
    regions += std::chrono::duration<double>(start - began).count() - (recognizer.seconds - recognizing);
    benchmark::DoNotOptimize(index.entries(vexo::DisplayReader::confidentText(*lines)));
    indexing += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(std::max<std::size_t>(changes, 1));
  state.counters["recognition_ms"] = recognizer.seconds * 1000 / n;
  state.counters["index_ms"] = indexing * 1000 / n;
  state.counters["regions_ms"] = regions * 1000 / n;
}

// The next composition: a capture session reads the screen, stops, a line
// changes, and the next session starts; each iteration's time is the time
// from the start of that session to the changed line's word in its update.
void BM_NextComposition(benchmark::State& state) {
  if (skippedWithoutAScreen(state)) return;
  vexo::test::XvfbServer server;
  vexo::test::TextPainter painter;
  std::optional<vexo::test::XImageWindows> x(std::in_place);
  std::size_t nextChinese = 0;
  std::vector<std::string> chinese, english;
  for (std::size_t i = 0; i < kLinesPerWindow; ++i) {
    chinese.push_back(chineseLine(nextChinese++));
    english.push_back(englishLine(i));
  }
  TextWindow chineseWindow(*x, painter, 60, 80, "文本编辑器", chinese);
  TextWindow englishWindow(*x, painter, 1000, 120, "Text Editor", english);
  vexo::EventLoop loop;
  vexo::EventLoopMainQueue queue(loop);
  vexo::ScopedMainQueue installed(queue);
  // Loads the readings and the word breaker before the sessions do.
  rowOf(chineseLine(0), kPlaces[0]);
  auto session = [&](const std::string& word) {
    vexo::ScreenReader::Services services = vexo::ScreenReader::Services::standard();
    services.excludedProcesses = [] { return std::vector<pid_t>{1}; };
    bool found = false;
    auto reader = std::make_unique<vexo::ScreenReader>(
        [&](const vexo::ScreenReader::Entries& entries) {
          for (const vexo::WordIndex::Entry& entry : entries) found = found || entry.word == word;
        },
        [](std::size_t, std::exception_ptr) {}, std::move(services));
    const auto start = Clock::now();
    reader->refresh(true);
    const bool read = vexo::test::runLoopUntil(loop, [&] { return found; }, 60s);
    return read ? std::optional<double>(std::chrono::duration<double>(Clock::now() - start).count()) : std::nullopt;
  };
  if (!session(kPlaces[0])) {
    vexo::bench::fail(state, "the screen was never read");
    return;
  }
  std::size_t line = 0;
  for (auto _ : state) {
    const std::string text = chineseLine(nextChinese++);
    chineseWindow.setLine(line++ % kLinesPerWindow, text);
    const std::optional<double> seconds = session(kPlaces[(nextChinese - 1) % std::size(kPlaces)]);
    if (!seconds) {
      vexo::bench::fail(state, "the changed line was never read");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}

BENCHMARK(BM_Composing)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_NextComposition)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ReadAChangedLine)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  if (vexo::bench::smokeRun(argc, argv)) composing = kSmokeComposing;
  return vexo::bench::runWithContext(argc, argv);
}

// Reading the screen: one recognition of a full 1920x1080 frame of mixed
// Chinese and English text (the screen fixtures tiled), the preparation of
// that frame for the recognizer, one idle frame on a private Xvfb (capture
// through MIT-SHM, conversion to grey, the search for excluded windows and
// the comparison with the previous frame), and the processor time that
// watching an unchanging screen costs with the screen reader running as the
// application runs it.
//
// And the memory of composing in short bursts, as typing word by word
// does: a capture session starts with each composition and stops at its
// end, the next one often before the last one's recognizer is back.
//
// Goal: watching an unchanging screen costs under 10% of one core
// ("cpu_percent" counts this process, all threads; "server_cpu_percent" the
// X server's share of the work, for the record).
//
// The desktop's freeze: while a capture holds the X server grabbed, every
// other client's request waits. With 50 top-level windows framed as a
// reparenting window manager frames them, another client asks the server
// one round trip after another while frames are captured; the longest wait
// it sees during a capture is that capture's freeze ("freeze_ms", the median
// over the captures; "freeze_max_ms"; "round_trip_ms", its median round
// trip, for comparison).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchContext.h"
#include "ProcessTime.h"
#include "kit/EventLoopWait.h"
#include "kit/PgmFile.h"
#include "kit/XClientConnection.h"
#include "kit/XImageWindows.h"
#include "kit/XWindowFrames.h"
#include "kit/XvfbServer.h"
#include "platform/DisplaySource.h"
#include "platform/ScreenTextImage.h"
#include "platform/TextRecognizer.h"
#include "platform/x11/X11DisplayCapture.h"
#include "screenwords/ScreenReader.h"
#include "screenwords/WordIndex.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace {

using namespace std::chrono_literals;

const std::filesystem::path kScreenData = std::filesystem::path(VEXO_SOURCE_DIR) / "tests/data/screen";
const char* const kFixtures[] = {"chinese.pgm", "english.pgm", "mixed.pgm", "candidate.pgm", "small.pgm"};
// How long the watching case watches; a check run (--smoke) only sees that
// it works. Set by main before any case runs.
std::chrono::milliseconds watching{3000};
constexpr std::chrono::milliseconds kSmokeWatching{300};
// How many compositions follow one another.
int bursts = 8;

// The fixtures tiled over a white screen: three columns, eight rows of
// windows, two lines each.
vexo::GreyImage mixedScreen() {
  vexo::GreyImage screen(1920, 1080, 255);
  int index = 0;
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 3; ++column) {
      const vexo::GreyImage block = vexo::test::readPgm(kScreenData / kFixtures[index++ % 5]);
      const int x = 40 + column * 640;
      const int y = 30 + row * 130;
      for (int line = 0; line < block.height; ++line) {
        std::copy_n(block.row(line), block.width, screen.row(y + line) + x);
      }
    }
  }
  return screen;
}

void BM_RecognizeFullFrame(benchmark::State& state) {
  const vexo::GreyImage screen = mixedScreen();
  std::unique_ptr<vexo::TextRecognizer> recognizer = vexo::makeTesseractRecognizer();
  std::size_t lines = 0, characters = 0;
  for (auto _ : state) {
    const auto result = recognizer->recognize(screen, vexo::TextLayout::screen, {});
    if (!result) {
      vexo::bench::fail(state, "recognition stopped");
      return;
    }
    lines = result->size();
    characters = 0;
    for (const auto& line : *result) characters += line.text.size();
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["utf8_bytes"] = static_cast<double>(characters);
}

void BM_PrepareFullFrame(benchmark::State& state) {
  const vexo::GreyImage screen = mixedScreen();
  for (auto _ : state) benchmark::DoNotOptimize(vexo::darkTextOnLight(screen));
}

// Xvfb, 1920x1080, with a window of each fixture (what is shown does not
// change what an idle frame costs, only how long the first recognition
// takes).
struct Desktop {
  Desktop() {
    int y = 100;
    for (const char* fixture : kFixtures) {
      windows->show(vexo::test::readPgm(kScreenData / fixture), 300, y);
      y += 150;
    }
  }
  vexo::test::XvfbServer server;
  std::optional<vexo::test::XImageWindows> windows{std::in_place};
};

void BM_IdleFrame(benchmark::State& state) {
  if (!vexo::test::XvfbServer::unavailable().empty()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  Desktop desktop;
  const vexo::Display display = vexo::makeX11DisplaySource()->displays().at(0);
  // Some process is always left out (this application's windows).
  vexo::X11DisplayCapture capture({display, {1}}, display.frame.width, display.frame.height);
  capture.capture();
  for (auto _ : state) {
    if (capture.capture().status != vexo::Frame::Status::idle) {
      vexo::bench::fail(state, "the unchanged screen gave a new frame");
      return;
    }
  }
  state.SetLabel(capture.usesSharedMemory() ? "MIT-SHM" : "GetImage");
}

void BM_WatchingAnUnchangingScreen(benchmark::State& state) {
  if (!vexo::test::XvfbServer::unavailable().empty()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  Desktop desktop;
  vexo::EventLoop loop;
  vexo::EventLoopMainQueue queue(loop);
  vexo::ScopedMainQueue installed(queue);
  auto pool = std::make_shared<vexo::RecognizerPool>([] { return vexo::makeTesseractRecognizer(); });
  double cpu = 0, server = 0;
  for (auto _ : state) {
    vexo::ScreenReader::Services services = vexo::ScreenReader::Services::standard();
    services.recognizers = pool;
    // The desktop's window belongs to this process, which the application
    // leaves out; another process stands in, so the text stays readable
    // and the search for excluded windows still runs every frame.
    services.excludedProcesses = [] { return std::vector<pid_t>{1}; };
    bool read = false;
    auto reader = std::make_unique<vexo::ScreenReader>([&](const vexo::ScreenReader::Entries&) { read = true; },
                                                       [](std::size_t, std::exception_ptr) {}, std::move(services));
    reader->refresh(true);
    // The first frame is recognised; from then on every frame is idle.
    if (!vexo::test::runLoopUntil(loop, [&] { return read; }, 60s)) {
      vexo::bench::fail(state, "the screen was never read");
      return;
    }
    const double cpuBefore = vexo::bench::processSeconds();
    const double serverBefore = vexo::bench::processSeconds(desktop.server.pid());
    const auto start = std::chrono::steady_clock::now();
    loop.runUntil([] { return false; }, watching);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = (vexo::bench::processSeconds() - cpuBefore) / wall;
    server = (vexo::bench::processSeconds(desktop.server.pid()) - serverBefore) / wall;
    state.SetIterationTime(wall);
    reader.reset();
    vexo::test::runLoopUntil(loop, [&] { return pool->idleCount() > 0; }, 10s);
  }
  state.counters["cpu_percent"] = cpu * 100;
  state.counters["server_cpu_percent"] = server * 100;
}

// A figure of this process from /proc/self/status ("VmRSS:", "VmHWM:"),
// in megabytes.
double statusMegabytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024;
  }
  return 0;
}

// Sessions one after another through the application's own pool, after
// its warm-up. "peak_rss_mb" is the process's high-water mark (the
// desktop's images and the readings table included, which "rss_before_mb"
// holds before the first recognizer), "rss_after_mb" what
// it holds once the last session stopped, "recognizers" how many the pool
// keeps idle then.
void BM_ComposingInBursts(benchmark::State& state) {
  if (!vexo::test::XvfbServer::unavailable().empty()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  Desktop desktop;
  vexo::EventLoop loop;
  vexo::EventLoopMainQueue queue(loop);
  vexo::ScopedMainQueue installed(queue);
  // The readings table and the word breaker, which every session uses.
  vexo::WordIndex().entries({"屏幕"});
  const double before = statusMegabytes("VmRSS:");
  const std::shared_ptr<vexo::RecognizerPool> pool = vexo::RecognizerPool::shared();
  vexo::ScreenReader::warmUp();
  for (auto _ : state) {
    for (int session = 0; session < bursts; ++session) {
      vexo::ScreenReader::Services services = vexo::ScreenReader::Services::standard();
      services.excludedProcesses = [] { return std::vector<pid_t>{1}; };
      bool read = false;
      auto reader = std::make_unique<vexo::ScreenReader>([&](const vexo::ScreenReader::Entries&) { read = true; },
                                                         [](std::size_t, std::exception_ptr) {}, std::move(services));
      reader->refresh(true);
      if (!vexo::test::runLoopUntil(loop, [&] { return read; }, 60s)) {
        vexo::bench::fail(state, "the screen was never read");
        return;
      }
    }
    // The last session's recognizer goes back to the pool.
    vexo::test::runLoopUntil(loop, [&] { return false; }, 2s);
  }
  state.counters["rss_before_mb"] = before;
  state.counters["peak_rss_mb"] = statusMegabytes("VmHWM:");
  state.counters["rss_after_mb"] = statusMegabytes("VmRSS:");
  state.counters["recognizers"] = static_cast<double>(pool->idleCount());
}

// Another client of the server, asking it one round trip after another on
// its own thread: when each began and ended.
class RoundTripProbe {
 public:
  struct Trip {
    std::chrono::steady_clock::time_point began, ended;
  };

  RoundTripProbe() : client_(vexo::test::connectToTestDisplay()), thread_([this] { run(); }) {}
  ~RoundTripProbe() {
    stop();
    xcb_disconnect(client_.connection);
  }
  // Once the thread has ended: every round trip it made.
  std::vector<Trip> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return trips_;
  }

 private:
  void run() {
    while (!stop_) {
      Trip trip{std::chrono::steady_clock::now(), {}};
      std::free(xcb_get_input_focus_reply(client_.connection, xcb_get_input_focus(client_.connection), nullptr));
      trip.ended = std::chrono::steady_clock::now();
      trips_.push_back(trip);
    }
  }

  vexo::test::XClientConnection client_;
  std::atomic<bool> stop_{false};
  std::vector<Trip> trips_;  // the thread's until it has ended
  std::thread thread_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void BM_DesktopFreeze(benchmark::State& state) {
  if (!vexo::test::XvfbServer::unavailable().empty()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  constexpr int kWindows = 50;
  vexo::test::XvfbServer server;
  vexo::test::XImageWindows programs;
  vexo::test::XWindowFrames manager;
  const vexo::GreyImage text = vexo::test::readPgm(kScreenData / "english.pgm");
  for (int i = 0; i < kWindows; ++i) {
    const std::uint32_t window = programs.create(text, 0, 0);
    manager.frame(window, 20 + (i % 5) * 380, 20 + (i / 5) * 100, text.width, text.height);
    programs.map(window);
  }
  const vexo::Display display = vexo::makeX11DisplaySource()->displays().at(0);
  // As the application asks: its own process and the input method's class.
  vexo::X11DisplayCapture capture({display, {1}, {"fcitx"}}, display.frame.width, display.frame.height);
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> captures;
  RoundTripProbe probe;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(capture.capture());
    captures.emplace_back(began, std::chrono::steady_clock::now());
  }
  const std::vector<RoundTripProbe::Trip> trips = probe.stop();
  const auto ms = [](auto duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
  std::vector<double> freezes, roundTrips;
  for (const auto& [began, ended] : captures) {
    double longest = 0;
    for (const RoundTripProbe::Trip& trip : trips) {
      if (trip.began < ended && trip.ended > began) longest = std::max(longest, ms(trip.ended - trip.began));
    }
    freezes.push_back(longest);
  }
  for (const RoundTripProbe::Trip& trip : trips) roundTrips.push_back(ms(trip.ended - trip.began));
  state.counters["freeze_ms"] = median(freezes);
  state.counters["freeze_max_ms"] = freezes.empty() ? 0 : *std::max_element(freezes.begin(), freezes.end());
  state.counters["round_trip_ms"] = median(roundTrips);
  state.SetLabel(std::to_string(kWindows) + " framed windows");
}

BENCHMARK(BM_RecognizeFullFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareFullFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopFreeze)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchingAnUnchangingScreen)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
// Last: its figures are the process's, and the pool it fills stays.
BENCHMARK(BM_ComposingInBursts)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (vexo::bench::smokeRun(argc, argv)) {
    watching = kSmokeWatching;
    bursts = 2;
  }
  return vexo::bench::runWithContext(argc, argv);
}

// Words shown on a private Xvfb become screen words: the X11 capture,
// Tesseract and the word index together, with monitors set through RandR.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/PgmFile.h"
#include "kit/TextPainter.h"
#include "kit/XImageWindows.h"
#include "kit/XRandrMonitors.h"
#include "kit/XvfbServer.h"
#include "platform/DisplaySource.h"
#include "screenwords/ScreenReader.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "kit/ScreenData.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using Entry = WordIndex::Entry;

using test::kScreenData;
constexpr pid_t kInputMethod = 4242;

// The X11 source, remembering what it opened.
class RecordingSource final : public DisplaySource {
 public:
  std::vector<Display> displays() override { return inner_->displays(); }
  std::unique_ptr<DisplayCapture> open(const CaptureFilter& filter, int width, int height) override {
    {
      std::lock_guard lock(mutex_);
      opened_.push_back({filter.display, width, height});
    }
    return inner_->open(filter, width, height);
  }
  Subscription watchChanges(std::function<void()> changed) override {
    return inner_->watchChanges(std::move(changed));
  }

  struct Opened {
    Display display;
    int width;
    int height;
  };
  std::vector<Opened> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::shared_ptr<DisplaySource> inner_ = makeX11DisplaySource();
  std::mutex mutex_;
  std::vector<Opened> opened_;  // guarded by mutex_
};

class ScreenCaptureX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::XvfbServer::Options options;
    options.arguments = {"-br"};  // a black desktop rather than X's weave
    server_.emplace(options);
    windows_.emplace();
    ScreenReader::Services services;
    services.displays = source_;
    services.recognizers = pool_;
    // The test's own windows belong to this process, so only the input
    // method's are left out: by process, and by class as the application
    // leaves them out.
    services.excludedProcesses = [] { return std::vector<pid_t>{kInputMethod}; };
    services.excludedClasses = ScreenReader::Services::standard().excludedClasses;
    reader_ = std::make_unique<ScreenReader>(
        [this](const ScreenReader::Entries& entries) { latest_ = std::set<Entry, Less>(entries.begin(), entries.end()); },
        [this](std::size_t displays, std::exception_ptr error) { statuses_.push_back({displays, error}); },
        std::move(services));
  }

  void TearDown() override {
    reader_.reset();
    // Wait for the captures to close and their recognizers to come back.
    test::runLoopUntil(loop_, [this] { return pool_->idleCount() == static_cast<std::size_t>(made_.load()); }, 20s);
  }

  GreyImage fixture(const char* name) { return test::readPgm(kScreenData / name); }

  // Refreshes and waits for its status.
  std::pair<std::size_t, std::exception_ptr> refresh() {
    const std::size_t before = statuses_.size();
    reader_->refresh(true);
    EXPECT_TRUE(test::runLoopUntil(loop_, [&] { return statuses_.size() > before; }, 60s));
    return statuses_.empty() ? std::pair<std::size_t, std::exception_ptr>{} : statuses_.back();
  }

  // Waits until the words on screen hold every entry of `lines`.
  bool waitForWordsOf(const std::vector<std::string>& lines) {
    const std::vector<Entry> wanted = WordIndex().entries(lines);
    const bool found = test::runLoopUntil(
        loop_,
        [&] {
          return std::all_of(wanted.begin(), wanted.end(), [&](const Entry& entry) { return latest_.contains(entry); });
        },
        60s);
    if (!found) {
      std::string seen;
      for (const Entry& entry : latest_) seen += " [" + entry.word + "]";
      ADD_FAILURE() << "words on screen:" << seen;
    }
    return found;
  }

  struct Less {
    bool operator()(const Entry& a, const Entry& b) const {
      return std::tie(a.code, a.word) < std::tie(b.code, b.word);
    }
  };

  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  std::optional<test::XvfbServer> server_;
  std::optional<test::XImageWindows> windows_;
  std::shared_ptr<RecordingSource> source_ = std::make_shared<RecordingSource>();
  std::atomic<int> made_{0};
  std::shared_ptr<RecognizerPool> pool_ = std::make_shared<RecognizerPool>([this] {
    ++made_;
    return makeTesseractRecognizer();
  });
  std::unique_ptr<ScreenReader> reader_;
  std::set<Entry, Less> latest_;
  std::vector<std::pair<std::size_t, std::exception_ptr>> statuses_;
};

TEST_F(ScreenCaptureX11Test, TextOnTheScreenBecomesScreenWordsButNotTheInputMethods) {
  windows_->show(fixture("chinese.pgm"), 200, 150, 5001);
  windows_->show(fixture("english.pgm"), 900, 300, 5002);
  windows_->show(fixture("mixed.pgm"), 200, 450);
  windows_->show(fixture("candidate.pgm"), 900, 600, kInputMethod);
  // Fcitx5's candidate window when the bus did not tell its process.
  test::XImageWindows fcitx;
  fcitx.show(fixture("candidate.pgm"), 1300, 150, test::XImageWindows::Identity{std::nullopt, "fcitx"});
  const auto [displays, error] = refresh();
  EXPECT_EQ(displays, 1u);
  EXPECT_EQ(error, nullptr);
  ASSERT_TRUE(waitForWordsOf({"屏幕上的文字", "今天天气很好", "Screen words", "Hello World", "下载 Safari 浏览器",
                              "用 Git 提交代码"}));
  EXPECT_TRUE(latest_.contains(Entry{"pkmu", "屏幕"}));
  EXPECT_TRUE(latest_.contains(Entry{"helloworld", "Hello World"}));
  for (const Entry& entry : latest_) {
    for (const char* hidden : {"候", "选", "窗", "口", "Candidate", "list"}) {
      EXPECT_EQ(entry.word.find(hidden), std::string::npos) << entry.word << " was read from the input method";
    }
  }
}

TEST_F(ScreenCaptureX11Test, EachMonitorIsReadOnceAndAResizedOneAnew) {
  test::XRandrMonitors randr;
  const std::uint32_t left = randr.set("LEFT", 0, 0, 960, 1080, /*takeOutput=*/true);
  const std::uint32_t right = randr.set("RIGHT", 960, 0, 960, 1080);
  randr.set("MIRROR", 0, 0, 960, 1080);
  windows_->show(fixture("chinese.pgm"), 100, 100);
  windows_->show(fixture("english.pgm"), 1100, 300);
  auto [displays, error] = refresh();
  EXPECT_EQ(displays, 2u);
  EXPECT_EQ(error, nullptr);
  ASSERT_TRUE(waitForWordsOf({"屏幕上的文字", "今天天气很好", "Screen words", "Hello World"}));
  std::vector<RecordingSource::Opened> opened = source_->opened();
  ASSERT_EQ(opened.size(), 2u);
  std::set<std::uint32_t> ids;
  for (const auto& capture : opened) {
    ids.insert(capture.display.id);
    EXPECT_EQ(capture.width, 960);
    EXPECT_EQ(capture.height, 1080);
  }
  EXPECT_EQ(ids, (std::set<std::uint32_t>{left, right}));

  randr.set("RIGHT", 960, 0, 960, 540);
  std::tie(displays, error) = refresh();
  EXPECT_EQ(displays, 2u);
  opened = source_->opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened.back().display.id, right);
  EXPECT_EQ(opened.back().height, 540);
  // The new capture reads the window again; the other display's words stay.
  latest_.clear();
  EXPECT_TRUE(waitForWordsOf({"Screen words", "Hello World"}));
}

TEST_F(ScreenCaptureX11Test, AScreenChangeBringsARefresh) {
  // What the screen-words controller does with the change events.
  Subscription changes = source_->watchChanges([this] { reader_->refresh(true); });
  windows_->show(fixture("english.pgm"), 100, 100);
  ASSERT_EQ(refresh().first, 1u);
  ASSERT_TRUE(waitForWordsOf({"Screen words", "Hello World"}));
  const std::size_t statuses = statuses_.size();
  test::XRandrMonitors randr;
  randr.switchOffAndResize(1600, 900);
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return statuses_.size() > statuses; }, 60s));
  EXPECT_EQ(statuses_.back().first, 1u);
  const std::vector<RecordingSource::Opened> opened = source_->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened.back().display.frame, (PixelRect{0, 0, 1600, 900}));
  latest_.clear();
  EXPECT_TRUE(waitForWordsOf({"Screen words", "Hello World"}));
}

// Each of Tesseract's Chinese models writes what it reads in its own script
// (with both loaded, 我们 came back 我們): read with the model of its
// script, a Simplified screen gives Simplified words and a Traditional one
// Traditional words.
TEST_F(ScreenCaptureX11Test, AScreenGivesWordsInItsOwnScript) {
  if (std::string why = test::TextPainter::unavailable(); !why.empty()) GTEST_SKIP() << why;
  reader_.reset();
  test::TextPainter painter;
  struct Case {
    HanScript script;
    std::vector<std::string> shown;
    std::vector<std::string> words;
    std::vector<std::string> foreign;  // the other script's forms of its characters
  };
  const Case cases[] = {
      {HanScript::simplified,
       {"我们下周三去青禾镇拜访梁晓棠老师", "请把会议资料发到我的邮箱", "这个项目的进度比预期慢了两个星期",
        "经济发展需要长期稳定的环境", "图书馆周末开放时间调整为九点"},
       {"我们", "拜访", "会议", "图书馆"},
       {"們", "週", "鎮", "訪", "曉", "師", "請", "會", "議", "這", "個", "進", "預", "兩", "經", "濟", "發", "長",
        "穩", "環", "圖", "書", "館", "時", "間", "調", "為", "點"}},
      {HanScript::traditional,
       {"我們下週三去青禾鎮拜訪梁曉棠老師", "請把會議資料發到我的郵箱", "這個項目的進度比預期慢了兩個星期",
        "經濟發展需要長期穩定的環境", "圖書館週末開放時間調整為九點"},
       {"我們", "拜訪", "會議", "圖書館"},
       {"们", "镇", "访", "晓", "师", "请", "会", "议", "这", "个", "进", "预", "两", "经", "济", "发", "长", "稳", "环",
        "图", "书", "馆", "时", "间", "调", "为", "点"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.front());
    // The size at which the two models, loaded together, mixed the scripts.
    GreyImage text(720, 32 * static_cast<int>(c.shown.size()) + 16, 255);
    for (std::size_t i = 0; i < c.shown.size(); ++i) painter.draw(text, 12, 12 + 32 * static_cast<int>(i), c.shown[i], 18);
    test::XImageWindows window;
    window.show(text, 200, 200);
    ScreenReader::Services services;
    services.displays = source_;
    services.recognizers = std::make_shared<RecognizerPool>([&] { return makeTesseractRecognizer(c.script); });
    services.excludedProcesses = [] { return std::vector<pid_t>{kInputMethod}; };
    std::vector<Entry> entries;
    ScreenReader reader([&](const ScreenReader::Entries& update) { entries = update; },
                        [](std::size_t, std::exception_ptr) {}, std::move(services));
    reader.refresh(true);
    const auto holds = [&](const std::string& text) {
      return std::any_of(entries.begin(), entries.end(),
                         [&](const Entry& entry) { return entry.word.find(text) != std::string::npos; });
    };
    const bool read = test::runLoopUntil(
        loop_, [&] { return std::all_of(c.words.begin(), c.words.end(), holds); }, 60s);
    std::string seen;
    for (const Entry& entry : entries) seen += " [" + entry.word + "]";
    EXPECT_TRUE(read) << "words on screen:" << seen;
    for (const std::string& character : c.foreign) EXPECT_FALSE(holds(character)) << character << " in" << seen;
    reader.stop();
  }
}

}  // namespace
}  // namespace vexo

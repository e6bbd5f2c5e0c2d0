// Reading a screen again only where it changed, with Tesseract on the
// screen fixtures: what the changed lines are read as, merged with the
// lines kept from before, must be what reading the whole changed screen
// gives; and a change costs the recognition of its lines alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/PgmFile.h"
#include "kit/RecognitionScript.h"
#include "kit/TextPainter.h"
#include "screenwords/ScreenText.h"
#include "screenwords/WordIndex.h"
#include "kit/ScreenData.h"

namespace vexo {
namespace {

using test::kScreenData;
constexpr int kTextSize = 16;
// Where the editor window's lines lie (see screen()).
constexpr int kEditorX = 560, kEditorY = 540, kEditorPitch = 30;

void paste(GreyImage& screen, const GreyImage& image, int x, int y) {
  for (int row = 0; row < image.height; ++row) std::copy_n(image.row(row), image.width, screen.row(y + row) + x);
}

void fill(GreyImage& screen, const PixelRect& area, std::uint8_t value) {
  for (int y = area.y; y < area.y + area.height; ++y) std::fill_n(screen.row(y) + area.x, area.width, value);
}

std::multiset<std::string> textsOf(const std::vector<RecognizedLine>& lines) {
  std::multiset<std::string> texts;
  for (const RecognizedLine& line : lines) texts.insert(line.text);
  return texts;
}

// The screen words the lines make, as a set.
std::set<std::pair<std::string, std::string>> wordsOf(const std::vector<RecognizedLine>& lines) {
  std::vector<std::string> texts;
  for (const RecognizedLine& line : lines) texts.push_back(line.text);
  std::set<std::pair<std::string, std::string>> words;
  for (const WordIndex::Entry& entry : WordIndex().entries(texts)) words.insert({entry.code, entry.word});
  return words;
}

std::string shown(const std::multiset<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += "\n  [" + text + "]";
  return out;
}

class ScreenTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::TextPainter::unavailable().empty()) return;
    recognizer_ = makeTesseractRecognizer().release();
    painter_ = new test::TextPainter;
  }
  static void TearDownTestSuite() {
    delete recognizer_;
    delete painter_;
    recognizer_ = nullptr;
    painter_ = nullptr;
  }
  void SetUp() override {
    if (std::string why = test::TextPainter::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // The fixtures' windows on a black desktop, one above the other so that
  // no two share a row (the whole screen's layout would join their lines),
  // and an editor window whose lines the cases change.
  static GreyImage screen() {
    GreyImage screen(1280, 720, 0);
    int y = 30;
    for (const char* fixture : {"chinese.pgm", "english.pgm", "mixed.pgm", "small.pgm", "candidate.pgm"}) {
      const GreyImage window = test::readPgm(kScreenData / fixture);
      paste(screen, window, 80, y);
      y += window.height + 40;
    }
    fill(screen, {kEditorX - 20, kEditorY - 20, 600, 4 * kEditorPitch + 30}, 255);
    editorLine(screen, 0, "今天下午三点开会");
    editorLine(screen, 1, "Hello World from the editor");
    editorLine(screen, 2, "用 Git 提交代码");
    return screen;
  }

  static PixelRect editorRow(int line) { return {kEditorX - 4, kEditorY + line * kEditorPitch, 560, kEditorPitch}; }

  // Line `line` of the editor window reads `text` (or nothing).
  static void editorLine(GreyImage& screen, int line, const std::string& text) {
    fill(screen, editorRow(line), 255);
    painter_->draw(screen, kEditorX, kEditorY + line * kEditorPitch + 4, text, kTextSize);
  }

  static std::vector<RecognizedLine> wholeReading(const GreyImage& image) {
    return recognizer_->recognize(image, TextLayout::screen, {}).value();
  }

  static TextRecognizer* recognizer_;
  static test::TextPainter* painter_;
};

TextRecognizer* ScreenTextTest::recognizer_ = nullptr;
test::TextPainter* ScreenTextTest::painter_ = nullptr;

TEST_F(ScreenTextTest, AChangeIsReadInItsLinesAloneAndMergesToTheWholeScreensReading) {
  struct Case {
    const char* name;
    std::function<void(GreyImage&)> change;
    std::size_t regions;
    // A caret reads as "|" on the whole screen and as "]" in its line alone:
    // the words are the same.
    bool sameLines = true;
  };
  const Case cases[] = {
      {"a line rewritten", [](GreyImage& s) { editorLine(s, 0, "明天上午九点出发"); }, 1},
      {"a word typed at the end", [](GreyImage& s) { editorLine(s, 1, "Hello World from the editor window"); }, 1},
      {"a caret after a line",
       [](GreyImage& s) {
         fill(s,
              {kEditorX + painter_->width("Hello World from the editor", kTextSize) + 2, kEditorY + kEditorPitch + 3, 2,
               20},
              0);
       },
       1, false},
      {"a line added", [](GreyImage& s) { editorLine(s, 3, "屏幕上的文字"); }, 1},
      {"a line removed", [](GreyImage& s) { editorLine(s, 2, ""); }, 1},
      {"lines of two windows",
       [](GreyImage& s) {
         editorLine(s, 2, "用 Git 推送代码");
         // The fixture's second line ("Hello World") blotted out.
         fill(s, {82, 157, 113, 16}, 255);
       },
       2},
  };
  const GreyImage before = screen();
  ScreenText read;
  ASSERT_TRUE(read.read(before, *recognizer_, {}).has_value());
  EXPECT_TRUE(read.lastReading().whole);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GreyImage after = before;
    c.change(after);
    ScreenText text = read;
    const std::optional<std::vector<RecognizedLine>> merged = text.read(after, *recognizer_, {});
    ASSERT_TRUE(merged.has_value());
    const ScreenText::Reading& reading = text.lastReading();
    EXPECT_FALSE(reading.whole);
    EXPECT_EQ(reading.regions.size(), c.regions);
    for (const PixelRect& region : reading.regions) {
      // One line of text and a little blank around it.
      EXPECT_LT(region.height, kEditorPitch + 2 * 3) << region.x << "," << region.y;
    }
    const std::vector<RecognizedLine> whole = wholeReading(after);
    const std::string lines = "merged:" + shown(textsOf(*merged)) + "\nwhole:" + shown(textsOf(whole));
    if (c.sameLines) {
      EXPECT_EQ(textsOf(*merged), textsOf(whole)) << lines;
    }
    EXPECT_EQ(wordsOf(*merged), wordsOf(whole)) << lines;
  }
}

TEST_F(ScreenTextTest, AnUnchangedScreenIsNotReadAgain) {
  const GreyImage image = screen();
  ScreenText text;
  const std::vector<RecognizedLine> first = text.read(image, *recognizer_, {}).value();
  const std::vector<RecognizedLine> again = text.read(image, *recognizer_, {}).value();
  EXPECT_FALSE(text.lastReading().whole);
  EXPECT_TRUE(text.lastReading().regions.empty());
  EXPECT_EQ(textsOf(again), textsOf(first));
}

TEST_F(ScreenTextTest, ABlinkingCaretIsReadOncePerState) {
  GreyImage off = screen();
  GreyImage on = off;
  fill(on, {kEditorX + painter_->width("今天下午三点开会", kTextSize) + 2, kEditorY + 3, 2, 20}, 0);
  ScreenText text;
  ASSERT_TRUE(text.read(off, *recognizer_, {}).has_value());
  std::vector<std::size_t> remembered;
  for (const GreyImage* frame : {&on, &off, &on, &off}) {
    ASSERT_TRUE(text.read(*frame, *recognizer_, {}).has_value());
    ASSERT_EQ(text.lastReading().regions.size(), 1u);
    remembered.push_back(text.lastReading().remembered);
  }
  // The line without the caret was read with the screen, not alone.
  EXPECT_EQ(remembered, (std::vector<std::size_t>{0, 0, 1, 1}));
}

TEST_F(ScreenTextTest, AReadThatDidNotEndKeepsNothing) {
  const GreyImage before = screen();
  GreyImage after = before;
  editorLine(after, 0, "明天上午九点出发");
  ScreenText text;
  ASSERT_TRUE(text.read(before, *recognizer_, {}).has_value());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(text.read(after, *recognizer_, stop.get_token()), std::nullopt);
  // Still compared with the screen before: the changed line is read now.
  const std::vector<RecognizedLine> lines = text.read(after, *recognizer_, {}).value();
  EXPECT_FALSE(text.lastReading().whole);
  EXPECT_EQ(textsOf(lines), textsOf(wholeReading(after)));
}

TEST_F(ScreenTextTest, ForgettingOrANewSizeReadsTheWholeScreen) {
  const GreyImage image = screen();
  ScreenText text;
  ASSERT_TRUE(text.read(image, *recognizer_, {}).has_value());
  text.forget();
  ASSERT_TRUE(text.read(image, *recognizer_, {}).has_value());
  EXPECT_TRUE(text.lastReading().whole);
  GreyImage smaller(640, 480, 0);
  paste(smaller, test::readPgm(kScreenData / "english.pgm"), 100, 100);
  const std::vector<RecognizedLine> lines = text.read(smaller, *recognizer_, {}).value();
  EXPECT_TRUE(text.lastReading().whole);
  EXPECT_EQ(textsOf(lines), (std::multiset<std::string>{"Screen words", "Hello World"}));
}

TEST_F(ScreenTextTest, AChangeOverMuchOfTheScreenReadsItWhole) {
  const GreyImage before = screen();
  GreyImage after = before;
  // Light mode turned dark: every pixel changes.
  for (std::uint8_t& pixel : after.pixels) pixel = static_cast<std::uint8_t>(255 - pixel);
  ScreenText text;
  ASSERT_TRUE(text.read(before, *recognizer_, {}).has_value());
  ASSERT_TRUE(text.read(after, *recognizer_, {}).has_value());
  EXPECT_TRUE(text.lastReading().whole);
}

// The next capture session starts from the last one's reading, of the same
// size and model, the closest of those kept (two displays alike in size).
TEST_F(ScreenTextTest, ANewScreenTextStartsFromTheReadingKeptClosestToItsScreen) {
  const GreyImage first = screen();
  GreyImage second = first;  // another display of the same size
  fill(second, {80, 30, 600, 400}, 0);
  auto kept = std::make_shared<ScreenText::Kept>();
  for (const GreyImage* display : {&first, static_cast<const GreyImage*>(&second)}) {
    ScreenText earlier(kept);
    ASSERT_TRUE(earlier.read(*display, *recognizer_, {}).has_value());
  }
  GreyImage changed = first;
  editorLine(changed, 0, "明天上午九点出发");
  ScreenText next(kept);
  const std::vector<RecognizedLine> lines = next.read(changed, *recognizer_, {}).value();
  EXPECT_FALSE(next.lastReading().whole);
  EXPECT_EQ(next.lastReading().regions.size(), 1u);
  EXPECT_EQ(wordsOf(lines), wordsOf(wholeReading(changed)));
  // An unchanged screen is not read at all.
  ScreenText same(kept);
  ASSERT_TRUE(same.read(changed, *recognizer_, {}).has_value());
  EXPECT_FALSE(same.lastReading().whole);
  EXPECT_TRUE(same.lastReading().regions.empty());

  struct Case {
    const char* label;
    std::shared_ptr<ScreenText::Kept> kept;
    GreyImage screen;
    TextRecognizer* recognizer;
  };
  const std::unique_ptr<TextRecognizer> traditional = makeTesseractRecognizer(HanScript::traditional);
  GreyImage larger(1300, 720, 0);
  const Case whole[] = {
      {"nothing kept", nullptr, changed, recognizer_},
      {"another size", kept, larger, recognizer_},
      {"another model", kept, changed, traditional.get()},
  };
  for (const Case& c : whole) {
    SCOPED_TRACE(c.label);
    ScreenText text(c.kept);
    ASSERT_TRUE(text.read(c.screen, *c.recognizer, {}).has_value());
    EXPECT_TRUE(text.lastReading().whole);
  }
}

// Display readers keep and look up readings from their own threads.
TEST(ScreenTextKeptTest, ThreadsKeepAndFindReadingsAtOnce) {
  ScreenText::Kept kept;
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two sizes and two models among the threads; each image its own.
      const int width = 64 + 8 * (t % 2);
      const std::string model = t < 2 ? "chi_sim+eng" : "chi_tra+eng";
      for (int i = 0; i < 300; ++i) {
        GreyImage screen(width, 32, static_cast<std::uint8_t>(i));
        kept.keep(static_cast<std::uint64_t>(t),
                  std::make_shared<const ScreenText::Kept::Reading>(
                      ScreenText::Kept::Reading{screen, {{std::to_string(i), 0.9f}}, model}));
        const auto found = kept.closest(screen, model);
        if (found && (found->screen.width != width || found->model != model)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // At most the limit is kept: the latest of the last owners.
  std::size_t found = 0;
  for (int t = 0; t < kThreads; ++t) {
    found += kept.closest(GreyImage(64 + 8 * (t % 2), 32, 0), t < 2 ? "chi_sim+eng" : "chi_tra+eng") != nullptr;
  }
  EXPECT_GE(found, 1u);
  EXPECT_LE(found, ScreenText::Kept::kReadings);
}

// A line of `words` (text, left edge) at row `y`, 10 pixels high, each
// word 20 pixels wide and one blank before it.
RecognizedLine lineOf(std::vector<std::pair<std::string, int>> words, int y) {
  RecognizedLine line{"", 0.9f, {}, {}};
  for (auto& [text, x] : words) line.words.push_back({std::move(text), {x, y, 20, 10}, line.words.empty() ? 0 : 1});
  line.text = lineText(line.words);
  line.box = {line.words.front().box.x, y, line.words.back().box.x + 20 - line.words.front().box.x, 10};
  return line;
}

TEST(ScreenTextReplacedTest, WordsInTheRegionGiveWayToWhatWasReadThere) {
  const std::vector<RecognizedLine> lines = {
      lineOf({{"Hello", 0}, {"World", 30}}, 0),
      // Two windows' lines that the whole screen's layout joined into one.
      lineOf({{"屏", 0}, {"幕", 22}, {"Far", 300}, {"away", 330}}, 20),
      lineOf({{"Last", 0}}, 40),
  };
  const std::vector<RecognizedLine> found = {lineOf({{"New", 0}}, 20)};
  struct Case {
    const char* name;
    PixelRect region;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"a whole line", {0, 18, 60, 14}, {"Hello World", "New", "Far away", "Last"}},
      {"one window's half of a joined line", {0, 18, 200, 14}, {"Hello World", "New", "Far away", "Last"}},
      {"the other half", {290, 18, 100, 14}, {"Hello World", "New", "屏幕", "Last"}},
      {"a word of the first line", {25, 0, 30, 12}, {"New", "Hello", "屏幕 Far away", "Last"}},
      // Only the middle counts: a box that reaches in stays.
      {"blank rows between lines", {0, 12, 400, 6}, {"Hello World", "New", "屏幕 Far away", "Last"}},
      {"below everything", {0, 60, 400, 10}, {"Hello World", "屏幕 Far away", "Last", "New"}},
  };
  for (const Case& c : cases) {
    const std::vector<RecognizedLine> result = ScreenText::replaced(lines, c.region, found);
    std::vector<std::string> texts;
    for (const RecognizedLine& line : result) texts.push_back(line.text);
    EXPECT_EQ(texts, c.texts) << c.name;
    for (const RecognizedLine& line : result) {
      EXPECT_EQ(line.text, lineText(line.words)) << c.name;
      EXPECT_FLOAT_EQ(line.confidence, 0.9f) << c.name;
    }
  }
  // What is left of a line spans its words.
  const std::vector<RecognizedLine> rest = ScreenText::replaced(lines, {0, 18, 200, 14}, {});
  EXPECT_EQ(rest[1].box, (PixelRect{300, 20, 50, 10}));
}

TEST(ScreenTextReplacedTest, ALineReadWithoutWordsGoesWhole) {
  const std::vector<RecognizedLine> lines = {{"no words", 0.8f, {0, 0, 100, 10}, {}}};
  EXPECT_EQ(ScreenText::replaced(lines, {40, 0, 20, 10}, {}).size(), 0u);
  EXPECT_EQ(ScreenText::replaced(lines, {60, 0, 20, 10}, {}).size(), 1u);
}

}  // namespace
}  // namespace vexo

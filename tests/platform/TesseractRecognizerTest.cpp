// Tesseract reading the committed screen fixtures (grey PGM images of
// Chinese and English text in WenQuanYi Micro Hei, as a screen shows it).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kit/PgmFile.h"
#include "kit/TempDir.h"
#include "kit/TextPainter.h"
#include "platform/TextRecognizer.h"
#include "support/Text.h"

namespace vexo {
namespace {

const std::filesystem::path kScreenData = std::filesystem::path(VEXO_TEST_DATA_DIR) / "screen";

std::u32string withoutSpaces(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const text::DecodedChar c = text::decodeUtf8(std::string_view(text).substr(i));
    if (c.scalar != U' ') out += c.scalar;
    i += c.length;
  }
  return out;
}

std::size_t editDistance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

class TesseractRecognizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { recognizer_ = makeTesseractRecognizer().release(); }
  static void TearDownTestSuite() {
    delete recognizer_;
    recognizer_ = nullptr;
  }
  static TextRecognizer* recognizer_;
};

TextRecognizer* TesseractRecognizerTest::recognizer_ = nullptr;

TEST_F(TesseractRecognizerTest, ReadsTheFixturesLineByLine) {
  struct Case {
    const char* file;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"chinese.pgm", {"屏幕上的文字", "今天天气很好"}},
      {"english.pgm", {"Screen words", "Hello World"}},
      {"mixed.pgm", {"下载 Safari 浏览器", "用 Git 提交代码"}},
      {"candidate.pgm", {"候选窗口", "Candidate list"}},
      {"small.pgm", {"输入法会根据上下文调整候选顺序", "File Edit View History Bookmarks"}},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<RecognizedLine>> lines =
        recognizer_->recognize(test::readPgm(kScreenData / c.file), TextLayout::screen, {});
    ASSERT_TRUE(lines.has_value()) << c.file;
    std::string read, expected;
    for (const RecognizedLine& line : *lines) {
      EXPECT_GE(line.confidence, 0.0f) << c.file;
      EXPECT_LE(line.confidence, 1.0f) << c.file;
      read += line.text + "\n";
    }
    for (const std::string& line : c.lines) expected += line + "\n";
    const std::u32string want = withoutSpaces(expected);
    const std::size_t errors = editDistance(withoutSpaces(read), want);
    std::cout << "[ quality  ] " << c.file << ": " << want.size() - std::min(errors, want.size()) << " of "
              << want.size() << " characters right\n";
    EXPECT_EQ(withoutSpaces(read), want) << c.file << " read as:\n" << read;
    EXPECT_EQ(lines->size(), c.lines.size()) << c.file << " read as:\n" << read;
  }
}

TEST_F(TesseractRecognizerTest, ReadsWindowsOnADarkDesktopAndInDarkMode) {
  GreyImage screen(1920, 1080, 30);
  auto paste = [&](const GreyImage& image, int x, int y) {
    for (int row = 0; row < image.height; ++row) std::copy_n(image.row(row), image.width, screen.row(y + row) + x);
  };
  GreyImage darkMode = test::readPgm(kScreenData / "mixed.pgm");
  for (auto& pixel : darkMode.pixels) pixel = static_cast<std::uint8_t>(255 - pixel);
  paste(test::readPgm(kScreenData / "chinese.pgm"), 200, 150);
  paste(test::readPgm(kScreenData / "english.pgm"), 900, 300);
  paste(darkMode, 300, 600);
  const auto lines = recognizer_->recognize(screen, TextLayout::screen, {});
  ASSERT_TRUE(lines.has_value());
  std::vector<std::u32string> read;
  for (const RecognizedLine& line : *lines) read.push_back(withoutSpaces(line.text));
  for (const char* expected : {"屏幕上的文字", "今天天气很好", "Screen words", "Hello World", "下载 Safari 浏览器",
                               "用 Git 提交代码"}) {
    EXPECT_NE(std::find(read.begin(), read.end(), withoutSpaces(expected)), read.end()) << expected;
  }
}

TEST_F(TesseractRecognizerTest, LinesAreReadAsOneBlock) {
  if (std::string why = test::TextPainter::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::TextPainter painter;
  // A short line of Chinese alone is what the automatic layout takes for a
  // picture and leaves out.
  const std::vector<std::vector<std::string>> cases = {
      {"北京欢迎你"}, {"你好"}, {"Hello World"}, {"下载 Safari 浏览器"}, {"今天天气很好", "Screen words"}};
  for (const std::vector<std::string>& texts : cases) {
    GreyImage image(400, 16 + 26 * static_cast<int>(texts.size()), 255);
    for (std::size_t i = 0; i < texts.size(); ++i) painter.draw(image, 8, 8 + 26 * static_cast<int>(i), texts[i], 16);
    const auto lines = recognizer_->recognize(image, TextLayout::lines, {});
    ASSERT_TRUE(lines.has_value());
    std::vector<std::string> read;
    for (const RecognizedLine& line : *lines) read.push_back(line.text);
    EXPECT_EQ(read, texts);
  }
}

TEST_F(TesseractRecognizerTest, LinesComeWithTheirWordsAndBoxes) {
  for (const char* file : {"chinese.pgm", "english.pgm", "mixed.pgm", "small.pgm"}) {
    SCOPED_TRACE(file);
    const GreyImage image = test::readPgm(kScreenData / file);
    const auto lines = recognizer_->recognize(image, TextLayout::screen, {});
    ASSERT_TRUE(lines.has_value());
    ASSERT_FALSE(lines->empty());
    int top = -1;
    for (const RecognizedLine& line : *lines) {
      EXPECT_EQ(lineText(line.words), line.text);
      EXPECT_FALSE(line.box.empty());
      EXPECT_EQ(line.box.intersection({0, 0, image.width, image.height}), line.box);
      EXPECT_GT(line.box.y, top) << "lines top to bottom";
      top = line.box.y;
      int left = -1;
      for (const RecognizedWord& word : line.words) {
        EXPECT_GT(word.box.x, left) << word.text;
        left = word.box.x;
        const int middle = word.box.y + word.box.height / 2;
        EXPECT_TRUE(middle >= line.box.y && middle < line.box.y + line.box.height) << word.text;
      }
    }
  }
  // Words apart: the blanks between them are kept apart from the words.
  EXPECT_EQ(lineText({{"Hello", {}, 0}, {"World", {}, 1}, {"屏", {}, 1}, {"幕", {}, 2}}), "Hello World 屏幕");
}

// Tesseract's OpenMP loops would start worker threads of their own (which
// stay around and spin): a recognition keeps to the thread that asks.
TEST_F(TesseractRecognizerTest, RecognitionKeepsToTheCallingThread) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const GreyImage image = test::readPgm(kScreenData / "chinese.pgm");
  const auto before = threads();
  std::thread worker([&] {
    EXPECT_TRUE(recognizer_->recognize(image, TextLayout::screen, {}).has_value());
    EXPECT_EQ(threads(), before + 1);
  });
  worker.join();
  EXPECT_EQ(threads(), before);
}

TEST_F(TesseractRecognizerTest, ABlankImageHasNoLines) {
  std::optional<std::vector<RecognizedLine>> lines = recognizer_->recognize(GreyImage(256, 96), TextLayout::screen, {});
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
  lines = recognizer_->recognize(GreyImage(), TextLayout::screen, {});
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
}

TEST_F(TesseractRecognizerTest, AStoppedRecognitionReturnsNothingAndTheRecognizerGoesOn) {
  const GreyImage image = test::readPgm(kScreenData / "chinese.pgm");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(recognizer_->recognize(image, TextLayout::screen, stop.get_token()), std::nullopt);
  const auto lines = recognizer_->recognize(image, TextLayout::screen, {});
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 2u);
}

TEST(TesseractRecognizerDataTest, MissingLanguageDataIsReported) {
  test::TempDir empty;
  test::ScopedEnv data("TESSDATA_PREFIX", empty.path().string());
  try {
    makeTesseractRecognizer();
    FAIL() << "loaded without data";
  } catch (const TextRecognitionError& error) {
    EXPECT_EQ(error.kind(), TextRecognitionError::Kind::dataMissing);
  }
}

TEST(WithoutSpacesBetweenHanTest, RemovesOnlySpacesBetweenChineseCharacters) {
  struct Case {
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {"屏 幕 上 的 文 字", "屏幕上的文字"},
      {"屏  幕", "屏幕"},
      {"屏 幕 Safari 浏 览 器", "屏幕 Safari 浏览器"},
      {"Hello World", "Hello World"},
      {"你 好 ， 世 界 。", "你好，世界。"},
      {"「 引 号 」", "「引号」"},
      {"全 角 ＡＢＣ", "全角ＡＢＣ"},
      {" 前 后 ", " 前后 "},
      {"第 3 章", "第 3 章"},
      {"日本語 の 文", "日本語 の 文"},  // kana are not Han
      {"", ""},
      {"屏 \xff 幕", "屏 \xff 幕"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutSpacesBetweenHan(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace vexo

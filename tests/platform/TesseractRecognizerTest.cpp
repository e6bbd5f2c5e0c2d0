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
#include "kit/ScreenData.h"

namespace vexo {
namespace {

using test::kScreenData;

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

// Each of Tesseract's Chinese models writes every glyph in its own script:
// with both loaded, a Simplified screen came back partly Traditional
// (我们 -> 我們, 镇 -> 鎮).
TEST(TesseractScriptTest, EachScriptIsReadAsItIsWritten) {
  if (std::string why = test::TextPainter::unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The same lines in both scripts; the characters that differ between
  // them tell the scripts apart.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"我们下周三去青禾镇拜访梁晓棠老师", "我們下週三去青禾鎮拜訪梁曉棠老師"},
      {"请把会议资料发到我的邮箱", "請把會議資料發到我的郵箱"},
      {"这个项目的进度比预期慢了两个星期", "這個項目的進度比預期慢了兩個星期"},
      {"经济发展需要长期稳定的环境", "經濟發展需要長期穩定的環境"},
      {"图书馆周末开放时间调整为九点", "圖書館週末開放時間調整為九點"},
  };
  test::TextPainter painter;
  for (const HanScript script : {HanScript::simplified, HanScript::traditional}) {
    const bool simplified = script == HanScript::simplified;
    SCOPED_TRACE(simplified ? "simplified" : "traditional");
    const std::unique_ptr<TextRecognizer> recognizer = makeTesseractRecognizer(script);
    GreyImage screen(720, 16 + 32 * static_cast<int>(lines.size()), 255);
    std::u32string own, other;  // the characters only one script has
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& shown = simplified ? lines[i].first : lines[i].second;
      painter.draw(screen, 12, 12 + 32 * static_cast<int>(i), shown, 18);
      const std::u32string mine = withoutSpaces(shown);
      const std::u32string theirs = withoutSpaces(simplified ? lines[i].second : lines[i].first);
      for (std::size_t k = 0; k < mine.size(); ++k) {
        if (mine[k] != theirs[k]) {
          own += mine[k];
          other += theirs[k];
        }
      }
    }
    const auto read = recognizer->recognize(screen, TextLayout::screen, {});
    ASSERT_TRUE(read.has_value());
    std::u32string all;
    for (const RecognizedLine& line : *read) all += withoutSpaces(line.text);
    std::size_t right = 0, wrong = 0;
    for (const char32_t c : all) {
      right += own.find(c) != std::u32string::npos;
      wrong += other.find(c) != std::u32string::npos;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GE(right * 10, own.size() * 9) << right << " of " << own.size();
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

TEST(ConfidentPartsTest, UnsureWordsAreLeftOutAndCutTheirLine) {
  auto word = [](const char* text, int x, float confidence, int spaces = 0) {
    return RecognizedWord{text, {x, 10, 16, 16}, spaces, confidence};
  };
  struct Case {
    const char* label;
    std::vector<RecognizedWord> words;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"all sure", {word("青", 0, 0.9f), word("禾", 16, 0.9f), word("镇", 32, 0.9f)}, {"青禾镇"}},
      // A misread in the middle joins no word across it.
      {"unsure inside", {word("青", 0, 0.9f), word("頁", 16, 0.2f), word("山", 32, 0.9f), word("镇", 48, 0.9f)},
       {"青", "山镇"}},
      {"unsure at the ends", {word("本", 0, 0.3f), word("Safari", 20, 0.95f, 1), word("x", 80, 0.1f, 1)}, {"Safari"}},
      {"none sure", {word("本", 0, 0.3f)}, {}},
      {"at the bound", {word("Git", 0, kMinimumWordConfidence), word("提交", 40, 0.9f, 1)}, {"Git 提交"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int left = c.words.front().box.x, right = c.words.back().box.x + 16;
    RecognizedLine line{lineText(c.words), 0.8f, {left, 10, right - left, 16}, c.words};
    std::vector<std::string> texts;
    for (const RecognizedLine& part : confidentParts(line)) {
      texts.push_back(part.text);
      EXPECT_EQ(part.text, lineText(part.words));
      EXPECT_EQ(part.confidence, 0.8f);
      EXPECT_EQ(part.box.x, part.words.front().box.x);
      EXPECT_EQ(part.box.x + part.box.width, part.words.back().box.x + part.words.back().box.width);
    }
    EXPECT_EQ(texts, c.parts);
  }
  // A line read without its words goes by its own confidence.
  EXPECT_EQ(confidentParts({"屏幕", 0.9f}).size(), 1u);
  EXPECT_TRUE(confidentParts({"屏幕", 0.3f}).empty());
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

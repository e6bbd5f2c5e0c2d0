// Words shown on an X11 screen become candidates while the user types: a
// private Xvfb shows text (and changes a line of it), the real controller reads it with the X11
// source and Tesseract when the real translator inside a real librime
// session creates its composing marker, and that session then offers the
// words. Only the input source (Rime, as Fcitx5 would say), the bus
// watches (no logind or Fcitx5 to follow here) and the reader's list of
// processes whose windows are painted out are the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "RimeLuaSuite.h"
#include "kit/EventLoopWait.h"
#include "kit/FakeInputMethod.h"
#include "kit/PgmFile.h"
#include "kit/TextPainter.h"
#include "kit/XImageWindows.h"
#include "kit/XvfbServer.h"
#include "screenwords/ScreenWordSuggestions.h"
#include "screenwords/ScreenWordsInstaller.h"
#include "screenwords/Snapshot.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"
#include "kit/ScreenData.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kScreenData;

class ScreenWordsEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::RimeTestSetup setup;
    setup.schemas = {"double_pinyin_flypy"};
    setup.builtFiles = {"double_pinyin_flypy.schema.yaml"};
    suite = new test::RimeLuaSuite(std::move(setup));
    if (!test::XvfbServer::unavailable().empty()) return;
    // One server for the suite: what reads the screen may keep a connection
    // to the first server it met.
    test::XvfbServer::Options options;
    options.width = 1024;
    options.height = 768;
    options.arguments = {"-br"};  // a black desktop rather than X's weave
    server = new test::XvfbServer(options);
  }

  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The test's windows go with its connection.
    windows_.emplace();
    inputMethod_.monitor->set(test::FakeInputMethodScope::kRime);
  }

  static std::vector<std::string> offered(test::RimeLuaSession& session, const std::string& keys) {
    session.type(keys);
    std::vector<std::string> texts = test::textsOf(session.candidates(30));
    session.clear();
    return texts;
  }

  // The controller with the real translator installed and taken up by the
  // input method, enabled; the standard reader, except that the windows of
  // this process, which shows the text, are read rather than painted out as
  // the application's.
  std::unique_ptr<ScreenWordSuggestions> start() {
    ScreenWordSuggestions::Parts parts;
    parts.install = [] {
      return ScreenWordsInstaller::installTranslator(suite->userFolder(),
                                                     fs::path(VEXO_STAGED_RESOURCES_DIR) / "ScreenWords");
    };
    parts.makeReader = [](ScreenReader::Update update, ScreenReader::Status status) {
      ScreenReader::Services services = ScreenReader::Services::standard();
      services.excludedProcesses = nullptr;
      return std::make_unique<ScreenReader>(std::move(update), std::move(status), std::move(services));
    };
    parts.watchLoginSession = [](auto) { return Subscription(); };
    parts.watchInputMethodExit = [](auto) { return Subscription(); };
    parts.inputSourceChanges = &inputMethod_.changes;
    auto controller = std::make_unique<ScreenWordSuggestions>(loop_, std::move(parts));
    controller->startObserving();
    controller->setEnabled(true);
    // The input method takes up the installed translator.
    if (controller->isRunning()) suite->redeploy();
    return controller;
  }

  static std::string wordsFile(const ScreenWordSuggestions& controller) {
    return file::readFile(controller.cacheDirectory / Snapshot::kFileName, 1 << 20).value_or("(no words file)");
  }

  static inline test::RimeLuaSuite* suite = nullptr;
  static inline test::XvfbServer* server = nullptr;

  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  std::optional<test::XImageWindows> windows_;
  test::FakeInputMethodScope inputMethod_;
};

TEST_F(ScreenWordsEndToEndTest, TextOnTheScreenIsOfferedWhileComposing) {
  windows_->show(test::readPgm(kScreenData / "chinese.pgm"), 40, 40);
  windows_->show(test::readPgm(kScreenData / "english.pgm"), 40, 400);

  std::unique_ptr<ScreenWordSuggestions> controllerPtr = start();
  ASSERT_TRUE(controllerPtr->isRunning()) << controllerPtr->error.get().value_or("");
  ScreenWordSuggestions& controller = *controllerPtr;

  test::RimeLuaSession session("double_pinyin_flypy");
  // Typing creates the marker; the screen is read while it stays.
  session.type("pk");
  const fs::path words = controller.cacheDirectory / Snapshot::kFileName;
  const auto holds = [&](const std::string& row) { return wordsFile(controller).find(row) != std::string::npos; };
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return holds("pkmu\t屏幕\t0\n") && holds("helloworld\tHello World\t0\n"); },
                                 120s))
      << wordsFile(controller);
  EXPECT_TRUE(controller.isCapturing());

  const std::string file = wordsFile(controller);

  // The composition over, the capture stops; the words stay for a while.
  session.clear();
  EXPECT_TRUE(test::runLoopUntil(loop_, [&] { return !controller.isCapturing(); }));
  EXPECT_TRUE(fs::exists(words));

  // What each Chinese word's Xiaohe code offers with the words, and then
  // without them: the screen must make a difference the schema alone does
  // not (its own words for a code may be the screen's too).
  std::map<std::string, std::vector<std::string>> screenWords;
  std::istringstream rows(file.substr(file.find('\n') + 1));
  for (std::string row; std::getline(rows, row);) {
    const std::size_t tab = row.find('\t');
    const std::string code = row.substr(0, tab);
    const std::string word = row.substr(tab + 1, row.find('\t', tab + 1) - tab - 1);
    if (static_cast<unsigned char>(word[0]) >= 0x80) screenWords[code].push_back(word);
  }
  ASSERT_TRUE(screenWords.contains("pkmu"));
  std::map<std::string, std::string> firstWith;
  for (const auto& [code, shown] : screenWords) firstWith[code] = offered(session, code).at(0);
  const std::vector<std::string> latin = offered(session, "helloworld");
  EXPECT_NE(std::find(latin.begin(), latin.end(), "Hello World"), latin.end());

  controller.stop();
  EXPECT_FALSE(fs::exists(words));
  int changed = 0;
  for (const auto& [code, shown] : screenWords) {
    // Screen words come first for their whole code.
    EXPECT_EQ(firstWith[code], shown.front()) << code;
    if (offered(session, code).at(0) != shown.front()) ++changed;
  }
  EXPECT_GT(changed, 0) << "no code offered a screen word the schema did not put first itself";
  const std::vector<std::string> latinWithout = offered(session, "helloworld");
  EXPECT_EQ(std::find(latinWithout.begin(), latinWithout.end(), "Hello World"), latinWithout.end());
}

// While the user composes, one line of a window changes: its new words
// come, its old ones leave, and every other line keeps its words.
TEST_F(ScreenWordsEndToEndTest, ALineThatChangesBringsItsWordsAndTheOthersKeepTheirs) {
  if (std::string why = test::TextPainter::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const GreyImage english = test::readPgm(kScreenData / "english.pgm");
  windows_->show(test::readPgm(kScreenData / "chinese.pgm"), 40, 40);
  windows_->show(english, 40, 400);
  windows_->show(test::readPgm(kScreenData / "mixed.pgm"), 500, 200);
  std::unique_ptr<ScreenWordSuggestions> controller = start();
  ASSERT_TRUE(controller->isRunning()) << controller->error.get().value_or("");
  test::RimeLuaSession session("double_pinyin_flypy");
  session.type("pk");
  // A word on screen now: its row ends in 0.
  const auto visible = [&](const std::string& word) {
    return wordsFile(*controller).find("\t" + word + "\t0\n") != std::string::npos;
  };
  ASSERT_TRUE(
      test::runLoopUntil(loop_, [&] { return visible("屏幕") && visible("Hello World") && visible("Git"); }, 120s))
      << wordsFile(*controller);

  // The English window's second line ("Hello World") now reads otherwise.
  test::TextPainter painter;
  GreyImage line(english.width, 18, 255);
  painter.draw(line, 8, 0, "Good Morning", 15);
  windows_->show(line, 40, 400 + 28);
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return visible("Good Morning"); }, 120s)) << wordsFile(*controller);
  const std::string words = wordsFile(*controller);
  EXPECT_FALSE(visible("Hello World")) << words;
  // The line that went is among the departed words, with the time it left.
  EXPECT_NE(words.find("helloworld\tHello World\t"), std::string::npos) << words;
  for (const char* word : {"屏幕", "今天天气很好", "Screen words", "Git", "浏览器"}) {
    EXPECT_TRUE(visible(word)) << word << " left with the line that changed:\n" << words;
  }
  session.clear();
  controller->stop();
}

}  // namespace
}  // namespace vexo

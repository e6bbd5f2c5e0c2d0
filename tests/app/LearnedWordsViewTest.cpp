// The learned-words page: its states, reloads that finish out of order,
// and deletions against a Rime folder whose snapshots librime's own tools
// export and import, with the input method's sync requests answered by
// them.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/FakeSettingsServices.h"
#include "app/LearnedWordsView.h"
#include "app/LibrarySection.h"
#include "app/MainWindow.h"
#include "app/SectionTestApplication.h"
#include "app/VerbatimCheck.h"
#include "foundation/AppError.h"
#include "kit/RimeToolFolder.h"
#include "library/learned/LearnedFolder.h"
#include "library/LibraryOperations.h"
#include "library/LibraryStatus.h"
#include "library/operations/OperationsFixture.h"

namespace vexo {
namespace {

using Words = std::vector<std::string>;

const std::string kNiHao = "\xE4\xBD\xA0\xE5\xA5\xBD";   // 你好
const std::string kShiJie = "\xE4\xB8\x96\xE7\x95\x8C";  // 世界

// A gate a worker waits at until the test opens it.
// Holds a read until the test opens it, or until the operations stop their
// workers (the fixture's teardown joins them, also after a failed ASSERT).
class Gate {
 public:
  void wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, stop, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any opened_;
  bool open_ = false;
};

class LearnedWordsViewTest : public test::OperationsTest {
 protected:
  void SetUp() override {
    test::sectionTestApplication();
    OperationsTest::SetUp();
  }
  void TearDown() override {
    view_.reset();
    // Work the page started comes back (to nobody) before the fixture goes.
    QTest::qWait(50);
    (void)QTest::qWaitFor([&] { return !status_.busy.get(); }, 5000);
    OperationsTest::TearDown();
  }

  LearnedWordsView& makeView(std::function<Words(std::stop_token)> readWords = {}) {
    LearnedWordsView::Environment environment;
    environment.status = &status_;
    environment.operations = &operations_;
    environment.readWords = std::move(readWords);
    view_ = std::make_unique<LearnedWordsView>(std::move(environment));
    return *view_;
  }
  LearnedWordsView& showView() {
    view_->resize(400, 400);
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    return *view_;
  }

  QWidget* currentPage() const { return view_->findChild<QStackedWidget*>()->currentWidget(); }
  QMessageBox* alert() const { return view_->findChild<QMessageBox*>("error-alert"); }
  Words listed() const {
    Words words;
    auto* list = view_->findChild<QListWidget*>("learned-words");
    for (int row = 0; row < list->count(); ++row) {
      words.push_back(list->itemWidget(list->item(row))->findChild<QLabel*>()->text().toStdString());
    }
    return words;
  }
  QToolButton* deleteButton(int row) const {
    auto* list = view_->findChild<QListWidget*>("learned-words");
    return list->itemWidget(list->item(row))->findChild<QToolButton*>("delete");
  }

  ScopedMainQueue queue_{test::sectionTestQueue()};
  LibraryOperations operations_{environment(std::chrono::seconds(60))};
  // The sync a deletion starts does nothing here; it only bumps the revision.
  LibraryStatus status_{&operations_,
                        LibraryStatus::Syncs{
                            .resource = [](const std::vector<LibraryResolution>&, bool, std::stop_token) {},
                            .learned = [](bool, std::stop_token) { return true; },
                        }};
  std::unique_ptr<LearnedWordsView> view_;
};

TEST_F(LearnedWordsViewTest, AReloadThatFinishesLateNeverReplacesANewerList) {
  // Shared with the reads, which may outlive this body when an ASSERT fails.
  struct Reads {
    Gate firstMayFinish;
    std::atomic<int> count{0};
    std::atomic<int> finished{0};
  };
  auto shared = std::make_shared<Reads>();
  Gate& firstMayFinish = shared->firstMayFinish;
  std::atomic<int>& reads = shared->count;
  std::atomic<int>& finished = shared->finished;
  LearnedWordsView& view = makeView([shared](std::stop_token stop) {
    const int call = ++shared->count;
    if (call == 1) shared->firstMayFinish.wait(stop);
    ++shared->finished;
    // The first read saw the word before it was deleted.
    return call == 1 ? Words{kNiHao, kShiJie} : Words{kShiJie};
  });
  // The first reload is reading when the second begins.
  status_.revision.set(status_.revision.get() + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return reads == 1; }, 5000));
  status_.revision.set(status_.revision.get() + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.words() == std::optional(Words{kShiJie}); }, 5000));
  firstMayFinish.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 2; }, 5000));
  QTest::qWait(50);
  EXPECT_EQ(view.words(), std::optional(Words{kShiJie}));
  EXPECT_EQ(listed(), Words{kShiJie});
}

// The window opens the page from the library section's link and goes back
// to the form from the page's own Back button, dropping the page.
TEST_F(LearnedWordsViewTest, TheWindowOpensThePageFromTheLibrarySectionAndGoesBack) {
  test::FakeSettingsServices fakes;
  SettingsServices services = fakes.services();
  services.makeLibrarySection = [](QWidget* parent) { return new LibrarySection(parent); };
  QPointer<LearnedWordsView> page;
  services.makeLearnedWordsView = [&] {
    LearnedWordsView::Environment environment;
    environment.status = &status_;
    environment.operations = &operations_;
    environment.readWords = [](std::stop_token) { return Words{kShiJie}; };
    page = new LearnedWordsView(std::move(environment));
    return page.data();
  };
  MainWindow window(std::move(services));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* stack = window.findChild<QStackedWidget*>();
  QWidget* formPage = stack->currentWidget();

  QTest::mouseClick(window.findChild<QPushButton*>("open-rime-library"), Qt::LeftButton);
  ASSERT_FALSE(page.isNull());
  EXPECT_EQ(stack->currentWidget(), page.data());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->words() == std::optional(Words{kShiJie}); }, 5000));

  QTest::mouseClick(page->findChild<QToolButton*>("back"), Qt::LeftButton);
  EXPECT_EQ(stack->currentWidget(), formPage);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.isNull(); }, 5000)) << "the page is dropped";
}

TEST_F(LearnedWordsViewTest, FirstLoadShowsProgressThenTheListOrThePlaceholder) {
  auto gate = std::make_shared<Gate>();
  Gate& mayFinish = *gate;
  // Read by the loads' workers (showing the view may start one of its own).
  struct Result {
    std::mutex mutex;
    Words words;
  };
  auto result = std::make_shared<Result>();
  LearnedWordsView& view = makeView([gate, result](std::stop_token stop) {
    gate->wait(stop);
    std::lock_guard lock(result->mutex);
    return result->words;
  });
  view.loadWords();
  showView();
  EXPECT_EQ(currentPage()->objectName(), "loading");
  EXPECT_FALSE(view.words().has_value());
  mayFinish.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.words().has_value(); }, 5000));
  EXPECT_EQ(currentPage()->objectName(), "no-learned-words");

  {
    std::lock_guard lock(result->mutex);
    result->words = Words{kNiHao, "<b>x</b>"};
  }
  view.loadWords();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.words()->empty(); }, 5000));
  EXPECT_EQ(currentPage()->objectName(), "learned-words");
  // Words are shown as they are, never as markup.
  EXPECT_EQ(listed(), (Words{kNiHao, "<b>x</b>"}));
  EXPECT_EQ(view.findChild<QListWidget*>()->itemWidget(view.findChild<QListWidget*>()->item(1))
                ->findChild<QLabel*>()
                ->textFormat(),
            Qt::PlainText);
}

TEST_F(LearnedWordsViewTest, WithoutAnyRimeInstallationThePageSaysSoAndShowsNoWords) {
  // Nothing under HOME and no front end: the export request and the read
  // both fail with the installation error.
  LearnedWordsView& view = makeView();
  showView();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.words().has_value(); }, 10000));
  EXPECT_EQ(currentPage()->objectName(), "no-learned-words");
  ASSERT_NE(alert(), nullptr);
  EXPECT_TRUE(alert()->isVisible());
  EXPECT_EQ(alert()->windowTitle().toStdString(), "Cannot complete this change");
  EXPECT_EQ(alert()->text().toStdString(), "No Rime installation found.");
  EXPECT_EQ(view.error(), "No Rime installation found.");
  alert()->accept();
  EXPECT_FALSE(view.error().has_value());
}

// An error naming a file in a folder whose name looks like markup shows
// the name as written.
TEST_F(LearnedWordsViewTest, AnErrorNamingAFileShowsItAsWritten) {
  const std::string message = std::string("Cannot read ") + test::kTaggedFolder + "/sync/a.userdb.txt.";
  LearnedWordsView& view = makeView([&](std::stop_token) -> Words { throw AppError(message); });
  view.loadWords();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.error().has_value(); }, 5000));
  ASSERT_NE(alert(), nullptr);
  EXPECT_EQ(alert()->text().toStdString(), message);
  EXPECT_TRUE(test::showsVerbatim(*alert()));
}

TEST_F(LearnedWordsViewTest, AFailedDeletionReloadsThenShowsItsError) {
  std::atomic<int> reads{0};
  LearnedWordsView& view = makeView([&](std::stop_token) {
    ++reads;
    return Words{kNiHao, kShiJie};
  });
  view.loadWords();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.words().has_value(); }, 5000));
  showView();
  // No installation: the deletion fails in its first step.
  QTest::mouseClick(deleteButton(0), Qt::LeftButton);
  EXPECT_TRUE(view.isDeleting());
  EXPECT_FALSE(view.findChild<QListWidget*>()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isDeleting(); }, 10000));
  EXPECT_GE(reads, 2);
  EXPECT_EQ(listed(), (Words{kNiHao, kShiJie}));
  EXPECT_EQ(view.error(), "No Rime installation found.");
  EXPECT_TRUE(alert()->isVisible());
  EXPECT_TRUE(view.findChild<QListWidget*>()->isEnabled());
}

// A Fcitx5 Rime folder under the test's HOME, deployed and filled by
// librime's tools; every sync request of the input method runs librime's
// user-data sync there (import every snapshot, export its own).
class LearnedWordsRimeTest : public LearnedWordsViewTest {
 protected:
  void SetUp() override {
    LearnedWordsViewTest::SetUp();
    installFrontEnd();
    writeSettings("testhost");
    dir_.write("home/.local/share/fcitx5/rime/default.custom.yaml",
               "patch:\n  schema_list:\n    - schema: luna_pinyin\n");
    ASSERT_EQ(tools_.run({"/usr/bin/rime_deployer", "--build", rimeFolder().string(), "/usr/share/rime-data"}), 0)
        << tools_.log();
    dir_.write("home/.local/share/fcitx5/rime/words.txt",
               kNiHao + "\tni hao\t3\n" + kShiJie + "\tshi jie\t2\n");
    ASSERT_EQ(inRime("/usr/bin/rime_dict_manager -i luna_pinyin words.txt"), 0) << tools_.log();
    notifier_->onSync([this] { EXPECT_EQ(inRime("/usr/bin/rime_dict_manager -s"), 0) << tools_.log(); });
  }

  // Runs a librime tool with the Rime folder as its working folder, as the
  // input method's process has it.
  int inRime(const std::string& command) {
    return tools_.run({"/bin/sh", "-c", "cd \"$0\" && exec " + command, rimeFolder().string()});
  }

  test::RimeToolFolder tools_;
};

TEST_F(LearnedWordsRimeTest, ADeletedWordIsGoneFromThePageAndFromLibrimesExport) {
  LearnedWordsView& view = makeView();
  showView();
  // Coming on screen asks the input method to export, then lists the export.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.words() == std::optional(Words{kNiHao, kShiJie}); }, 60000))
      << (view.error() ? *view.error() : "") << tools_.log();
  EXPECT_FALSE(view.error().has_value());
  EXPECT_EQ(listed(), (Words{kNiHao, kShiJie}));

  // Two presses in quick succession delete only the first word.
  QTest::mouseClick(deleteButton(0), Qt::LeftButton);
  view.deleteWord(kShiJie);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isDeleting(); }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.words() == std::optional(Words{kShiJie}); }, 60000))
      << (view.error() ? *view.error() : "");
  EXPECT_FALSE(view.error().has_value()) << *view.error();
  EXPECT_EQ(listed(), Words{kShiJie});

  // librime itself took the deletion: its own export no longer holds the word.
  const std::string own = "Learned/testhost/luna_pinyin.userdb.txt";
  const FilesMap files = library::readLearnedFiles(syncFolder());
  ASSERT_TRUE(files.contains(own));
  EXPECT_EQ(LibraryOperations::learnedWords({{own, files.at(own)}}), Words{kShiJie});
}

// Opened while Rime is in use, the page lists only what Rime exported
// before (here nothing), says so and offers the export; the user's export
// runs in use or not, and lists the words Rime holds.
TEST_F(LearnedWordsRimeTest, OpenedWhileRimeIsInUseTheUsersExportListsItsWords) {
  monitor_->set(InputSource{InputSourceMonitor::kRimeIdentifier, InputSourceMonitor::kRimeIdentifier});
  LearnedWordsView& view = makeView();
  showView();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.words().has_value(); }, 60000));
  EXPECT_EQ(view.words(), std::optional(Words{}));
  EXPECT_EQ(currentPage()->objectName(), "no-learned-words");
  auto* note = view.findChild<QWidget*>("not-exported");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_FALSE(view.error().has_value());

  QTest::mouseClick(view.findChild<QPushButton*>("export-now"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.words() == std::optional(Words{kNiHao, kShiJie}); }, 60000))
      << (view.error() ? *view.error() : "") << tools_.log();
  EXPECT_FALSE(note->isVisible());
  EXPECT_EQ(currentPage()->objectName(), "learned-words");
}

}  // namespace
}  // namespace vexo

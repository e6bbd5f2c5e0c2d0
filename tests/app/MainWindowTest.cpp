// The window around the form: its fixed title and size, a language change
// that rebuilds every text of the window and of the tray menu, and pages
// shown over the form with a way back.
#include "app/MainWindow.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>
#include <set>
#include <string>

#include "app/FakeSettingsServices.h"
#include "app/SettingsForm.h"
#include "app/TrayMenu.h"
#include "app/Updater.h"
#include "foundation/InterfaceLanguage.h"
#include "platform/BundleInfo.h"
#include "app/ProcessEvents.h"

namespace vexo {
namespace {

using test::settle;

// Every text the user reads in the window's current page and in the menu.
std::set<std::string> textsOf(QWidget& window, const QMenu& menu) {
  std::set<std::string> texts;
  const auto add = [&](const QString& text) {
    if (!text.isEmpty()) texts.insert(text.toStdString());
  };
  for (QLabel* label : window.findChildren<QLabel*>()) add(label->text());
  for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) add(button->text());
  for (QGroupBox* box : window.findChildren<QGroupBox*>()) add(box->title());
  for (QComboBox* combo : window.findChildren<QComboBox*>()) {
    for (int i = 0; i < combo->count(); ++i) add(combo->itemText(i));
  }
  for (QAction* action : menu.actions()) add(action->text());
  return texts;
}

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    InterfaceLanguage(InterfaceLanguage::english).apply();
    fakes_.defaults->setString(kInterfaceLanguageKey, "en");
    fakes_.screenWords.emplace();
    fakes_.installations = {RimeInstallation("Fcitx5", "/a/rime", true)};
  }
  void TearDown() override { InterfaceLanguage(InterfaceLanguage::system).apply(); }

  test::FakeSettingsServices fakes_;
};

TEST_F(MainWindowTest, HasTheFixedTitleAndItsMinimumSize) {
  MainWindow window(fakes_.services());
  EXPECT_EQ(window.windowTitle().toStdString(), "vexo-companion");
  EXPECT_EQ(window.minimumSize(), QSize(500, 480));
}

// Shown for the first time, the window is as large as the form wants,
// within the screen's free area: a form that fits shows whole, one taller
// than the screen takes its whole height and scrolls; nothing is wider than
// the screen.
TEST_F(MainWindowTest, FirstShownTheFormFitsWithinTheScreen) {
  const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
  const int usable = room.height() - 48;  // less the window manager's frame
  const int bare = MainWindow(fakes_.services()).form()->sizeHint().height();
  // A sync section that makes the form this much taller than the usable
  // height: a little shorter, and much taller.
  for (const int over : {-60, 300}) {
    SCOPED_TRACE(over);
    SettingsServices services = fakes_.services();
    const int extra = usable - bare + over;
    ASSERT_GT(extra, 0);
    services.makeSyncSection = [extra](QWidget* parent) {
      auto* section = new QWidget(parent);
      section->setMinimumHeight(extra);
      return section;
    };
    MainWindow window(services);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle();
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_LE(window.width(), room.width());
    EXPECT_LE(window.height(), room.height());
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "cut off at the side";
    if (over < 0) {
      EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "cut off while the screen has room";
    } else {
      EXPECT_EQ(window.height(), usable);
    }
  }
}

// A row that comes after the window is shown (a status line, a note) grows
// it with the form, until the user gives the window a size of their own.
TEST_F(MainWindowTest, RowsAddedLaterGrowTheWindowUntilTheUserResizesIt) {
  const int usable = QGuiApplication::primaryScreen()->availableGeometry().height() - 48;
  const int bare = MainWindow(fakes_.services()).form()->sizeHint().height();
  SettingsServices services = fakes_.services();
  QWidget* section = nullptr;
  // Taller than the window's least height from the start.
  const int first = std::max(0, 480 - bare) + 20;
  services.makeSyncSection = [&section, first](QWidget* parent) {
    section = new QWidget(parent);
    section->setMinimumHeight(first);
    return section;
  };
  MainWindow window(services);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  settle();
  ASSERT_NE(section, nullptr);
  const int before = window.height();
  ASSERT_LT(bare + first + 150, usable);

  section->setMinimumHeight(first + 100);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.height() >= before + 100; }, 5000)) << window.height();
  EXPECT_EQ(window.findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0);

  window.resize(520, 490);
  settle();
  section->setMinimumHeight(first + 150);
  settle();
  QTest::qWait(50);
  EXPECT_EQ(window.size(), QSize(520, 490));
}

// Choosing another language applies it, stores it and builds the form and
// the tray menu anew: no English text is left, except the fixed names.
TEST_F(MainWindowTest, LanguageChangeRebuildsEveryTextOfTheWindowAndTheTrayMenu) {
  const Updater updater(BundleInfo::fromValues({{Updater::kFeedKey, std::string("https://example.org/feed")},
                                                {Updater::kPublicKeyKey, std::string("key")}}));
  MainWindow window(fakes_.services());
  TrayMenu menu(updater, {[] {}, [] {}, [] {}});
  QObject::connect(&window, &MainWindow::languageChanged, &menu, [&menu] { menu.rebuild(); });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Fixed names, and the alerts' button, which is Qt's own text.
  const std::set<std::string> fixed = {"vexo-companion", "简体中文", "繁體中文", "English", "Fcitx5", "/a/rime", "OK"};
  std::set<std::string> english = textsOf(window, menu);
  for (const std::string& text : fixed) english.erase(text);
  ASSERT_TRUE(english.count("Input method"));
  ASSERT_TRUE(english.count("Quit vexo-companion"));
  ASSERT_TRUE(english.count("Check for Updates…"));

  QPointer<SettingsForm> old = window.form();
  QComboBox* picker = window.form()->findChild<QComboBox*>(SettingsForm::kAppLanguage);
  ASSERT_NE(picker, nullptr);
  picker->setCurrentIndex(1);
  emit picker->activated(1);
  settle();

  EXPECT_TRUE(old.isNull()) << "the old form is gone";
  EXPECT_EQ(fakes_.defaults->string(kInterfaceLanguageKey), "zh-Hans");
  const std::set<std::string> chinese = textsOf(window, menu);
  for (const std::string& text : english) EXPECT_EQ(chinese.count(text), 0u) << "still English: " << text;
  EXPECT_GE(chinese.size(), english.size()) << "every text is still there, translated";
  EXPECT_EQ(window.windowTitle().toStdString(), "vexo-companion");
  QComboBox* rebuilt = window.form()->findChild<QComboBox*>(SettingsForm::kAppLanguage);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->currentIndex(), 1);
}

TEST_F(MainWindowTest, PageOverTheFormGoesAwayOnTheWayBack) {
  MainWindow window(fakes_.services());
  auto* stack = window.findChild<QStackedWidget*>();
  ASSERT_NE(stack, nullptr);
  QWidget* formPage = stack->currentWidget();
  QPointer<QWidget> page = new QLabel("learned words");
  window.showPage(page);
  EXPECT_EQ(stack->currentWidget(), page.data());
  window.showForm();
  settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(stack->currentWidget(), formPage);
  EXPECT_TRUE(page.isNull());
}

TEST_F(MainWindowTest, ActivationRefreshesTheFormAndTellsTheServices) {
  MainWindow window(fakes_.services());
  fakes_.loginItem.enabled = true;
  window.refreshAfterActivation();
  EXPECT_EQ(fakes_.becameActive, 1);
  EXPECT_TRUE(window.form()->findChild<QAbstractButton*>(SettingsForm::kOpenAtLogin)->isChecked());
}

}  // namespace
}  // namespace vexo

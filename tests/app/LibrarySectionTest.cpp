// The library section: its one link asks the window for the learned-words
// page.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/LearnedWordsView.h"
#include "app/LibrarySection.h"
#include "app/SectionTestApplication.h"
#include "foundation/InterfaceLanguage.h"
#include "kit/TestInterface.h"
#include "library/LibraryOperations.h"
#include "library/LibraryStatus.h"

namespace vexo {
namespace {

TEST(LibrarySectionTest, TheLinkAsksForTheLearnedWordsPage) {
  test::sectionTestApplication();
  test::EnglishInterface english;
  LibrarySection section;
  section.show();
  EXPECT_EQ(section.title().toStdString(), "Rime library");
  auto* link = section.findChild<QPushButton*>("open-rime-library");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->text().toStdString(), "Learned words");
  // Drawn as a button, with an icon even where the theme has none.
  EXPECT_FALSE(link->isFlat());
  EXPECT_FALSE(link->icon().isNull());
  QSignalSpy opened(&section, &LibrarySection::openLearnedWords);
  QTest::mouseClick(link, Qt::LeftButton);
  EXPECT_EQ(opened.count(), 1);
}

TEST(LibrarySectionTest, TextsComeFromTheInterfaceLanguageWhenBuilt) {
  test::sectionTestApplication();
  test::EnglishInterface english;
  InterfaceLanguage(InterfaceLanguage::simplified).apply();
  LibrarySection section;
  EXPECT_EQ(section.title().toStdString(), "Rime \xE8\xB5\x84\xE6\xBA\x90\xE5\xBA\x93");  // Rime 资源库
  EXPECT_EQ(section.findChild<QPushButton*>("open-rime-library")->text().toStdString(),
            "\xE5\xAD\xA6\xE4\xB9\xA0\xE8\xAF\x8D");  // 学习词

  LibraryOperations operations;
  LibraryStatus status(&operations, LibraryStatus::Syncs{});
  LearnedWordsView::Environment environment;
  environment.status = &status;
  environment.operations = &operations;
  LearnedWordsView page(environment);
  EXPECT_EQ(page.findChild<QLabel*>("title")->text().toStdString(), "\xE5\xAD\xA6\xE4\xB9\xA0\xE8\xAF\x8D");
  EXPECT_EQ(page.findChild<QLabel*>("no-learned-words")->text().toStdString(),
            "\xE6\xB2\xA1\xE6\x9C\x89\xE5\xAD\xA6\xE4\xB9\xA0\xE8\xAF\x8D");  // 没有学习词
}

}  // namespace
}  // namespace vexo

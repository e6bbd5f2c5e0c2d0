// The library section: its one link asks the window for the learned-words
// page.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/LibrarySection.h"
#include "app/SectionTestApplication.h"
#include "kit/TestInterface.h"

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
  QSignalSpy opened(&section, &LibrarySection::openLearnedWords);
  QTest::mouseClick(link, Qt::LeftButton);
  EXPECT_EQ(opened.count(), 1);
}

}  // namespace
}  // namespace vexo

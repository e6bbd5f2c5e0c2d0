// The tray item follows the stored choice only where a tray exists, a
// repeated choice does nothing, a change made while the window is in front
// leaves it shown and in front and brings nothing forward otherwise, and a
// closed window comes back when asked.
#include "app/ActivationPolicy.h"

#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <QTest>

#include "app/FakeSettingsServices.h"
#include "app/MainWindow.h"

namespace vexo {
namespace {

TEST(ActivationPolicyTest, TrayFollowsTheChoiceWhereATrayExists) {
  test::FakeSettingsServices fakes;
  MainWindow window(fakes.services());
  QSystemTrayIcon tray;
  bool trayExists = true;
  ActivationPolicy policy(tray, window, [&] { return trayExists; });
  EXPECT_EQ(policy.current(), std::nullopt);
  policy.apply(true);
  EXPECT_TRUE(tray.isVisible());
  EXPECT_EQ(policy.current(), true);
  policy.apply(false);
  EXPECT_FALSE(tray.isVisible());

  trayExists = false;
  policy.apply(true);
  EXPECT_FALSE(tray.isVisible()) << "no tray, no item";
  EXPECT_EQ(policy.current(), true);
}

TEST(ActivationPolicyTest, ChangeWhileTheWindowIsInFrontKeepsItThere) {
  test::FakeSettingsServices fakes;
  MainWindow window(fakes.services());
  QSystemTrayIcon tray;
  ActivationPolicy policy(tray, window, [] { return true; });
  policy.apply(false);
  window.bringForward();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  policy.apply(true);
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
}

// Only a window in front is kept in front: a change while the window is
// closed, or while another window is active, brings nothing forward. The
// choice already in force changes nothing at all, not even the tray item
// where the tray has gone meanwhile. A closed window comes back in front
// when asked (the tray's "Open", a second launch).
TEST(ActivationPolicyTest, ChangesBringNothingElseForwardAndTheWindowComesBackWhenAsked) {
  test::FakeSettingsServices fakes;
  MainWindow window(fakes.services());
  QWidget other;
  QSystemTrayIcon tray;
  bool trayExists = true;
  ActivationPolicy policy(tray, window, [&] { return trayExists; });
  policy.apply(false);

  window.bringForward();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  window.close();
  policy.apply(true);
  EXPECT_TRUE(tray.isVisible());
  EXPECT_FALSE(window.isVisible()) << "a closed window stays closed";

  window.show();
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  policy.apply(false);
  QTest::qWait(50);
  EXPECT_TRUE(other.isActiveWindow()) << "the other window stays in front";
  EXPECT_FALSE(window.isActiveWindow());

  trayExists = false;
  tray.show();
  policy.apply(false);
  EXPECT_TRUE(tray.isVisible()) << "the choice in force was applied again";
  QTest::qWait(50);
  EXPECT_TRUE(other.isActiveWindow());

  window.close();
  window.bringForward();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
}

}  // namespace
}  // namespace vexo

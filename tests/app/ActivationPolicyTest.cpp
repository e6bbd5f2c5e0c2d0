// The tray item follows the stored choice only where a tray exists, a
// repeated choice does nothing, and a change made while the window is in
// front leaves it shown and in front.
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

  // The same choice again changes nothing, and brings nothing forward.
  window.hide();
  policy.apply(true);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace vexo

// The monitor over the real X11 source on a private Xvfb: windows made as
// applications make them and focused as a window manager focuses them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autoswitch/OpenFocusSource.h"
#include "autoswitch/WindowFocusMonitor.h"
#include "kit/EventLoopWait.h"
#include "kit/IdleProcess.h"
#include "kit/TempDir.h"
#include "kit/XFocusWindows.h"
#include "kit/XvfbServer.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

using test::XFocusWindows;

WindowFocus focus(std::string bundleID, std::int32_t pid, std::optional<std::uint32_t> window,
                  bool identifiedByProcess = false) {
  WindowFocus expected;
  expected.bundleID = std::move(bundleID);
  expected.pid = pid;
  if (window) expected.window = AXWindowToken{pid, *window};
  expected.identifiedByProcess = identifiedByProcess;
  return expected;
}

class WindowFocusMonitorX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    xvfb_.emplace();
    windows_.emplace();
  }

  void TearDown() override { monitor_.reset(); }

  // The monitor, started.
  WindowFocusMonitor& start() {
    monitor_ = std::make_unique<WindowFocusMonitor>(
        openFocusSource(loop_), [this](const WindowFocus& f) { reports_.push_back(f); },
        [this](std::int32_t pid) { terminated_.push_back(pid); });
    monitor_->start();
    return *monitor_;
  }

  std::uint32_t open(const std::optional<std::string>& className, std::optional<std::uint32_t> pid) {
    XFocusWindows::Window window;
    if (className) window.wmClass = XFocusWindows::wmClass("instance", *className);
    window.pid = pid;
    return windows_->open(window);
  }

  // Gives an event that should change nothing the time to arrive.
  void quiet() {
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(200));
  }

  bool runUntilSourceSees(std::int32_t pid, std::uint32_t window) {
    return test::runLoopUntil(loop_, [&] { return monitor_->source().focusedWindow(pid) == window; });
  }

  bool runUntilReports(std::size_t count) {
    return test::runLoopUntil(loop_, [&] { return reports_.size() >= count; });
  }

  test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  std::optional<test::XvfbServer> xvfb_;
  std::optional<XFocusWindows> windows_;
  std::unique_ptr<WindowFocusMonitor> monitor_;
  std::vector<WindowFocus> reports_;
  std::vector<std::int32_t> terminated_;
};

TEST_F(WindowFocusMonitorX11Test, ReportsFollowTheFocusAcrossApplicationsAndWindows) {
  const std::uint32_t editor1 = open("Editor", 6001);
  const std::uint32_t editor2 = open("Editor", 6001);
  const std::uint32_t browser = open("Browser", 6002);
  const std::uint32_t nameless = open(std::nullopt, 6003);
  windows_->activate(editor1);
  start();
  ASSERT_EQ(reports_.size(), 1u) << "the focus at start is reported at once";

  // Each step waits for its report: changes that arrive together are read
  // as one, the latest.
  windows_->activate(editor2);  // inside one application
  ASSERT_TRUE(runUntilReports(2));
  windows_->activate(editor2);  // unchanged
  quiet();
  windows_->activate(browser);
  ASSERT_TRUE(runUntilReports(3));
  windows_->activate(nameless);
  ASSERT_TRUE(runUntilReports(4));
  windows_->activate(editor1);
  ASSERT_TRUE(runUntilReports(5));
  const std::vector<WindowFocus> expected{
      focus("Editor", 6001, editor1), focus("Editor", 6001, editor2), focus("Browser", 6002, browser),
      focus("pid:6003", 6003, nameless, true), focus("Editor", 6001, editor1)};
  EXPECT_EQ(reports_, expected);
  EXPECT_EQ(monitor_->observedPID(), 6001);
}

TEST_F(WindowFocusMonitorX11Test, AnApplicationThatExitsIsForgotten) {
  test::IdleProcess application;
  const std::int32_t pid = application.pid();
  const std::uint32_t window = open("App", static_cast<std::uint32_t>(pid));
  const std::uint32_t other = open("Other", 6010);
  windows_->activate(window);
  start();
  ASSERT_EQ(reports_, std::vector{focus("App", pid, window)});

  application.end();
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return !terminated_.empty(); }));
  EXPECT_EQ(terminated_, std::vector<std::int32_t>{pid});
  EXPECT_FALSE(monitor_->lastFocus());
  EXPECT_FALSE(monitor_->observedPID());

  // The window manager moves the focus on.
  windows_->activate(other);
  ASSERT_TRUE(runUntilReports(2));
  EXPECT_EQ(reports_.back(), focus("Other", 6010, other));
}

TEST_F(WindowFocusMonitorX11Test, ADestroyedWindowReportsNothingUntilTheFocusMovesOn) {
  const std::uint32_t first = open("Editor", 6001);
  const std::uint32_t second = open("Editor", 6001);
  windows_->activate(first);
  start();
  windows_->destroy(first);
  windows_->activate(first);  // the window manager has not caught up
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return !monitor_->source().frontmostApplication(); }));
  windows_->activate(second);
  ASSERT_TRUE(runUntilReports(2));
  EXPECT_EQ(reports_, (std::vector{focus("Editor", 6001, first), focus("Editor", 6001, second)}));
}

TEST_F(WindowFocusMonitorX11Test, DetachedWindowChangesWaitForARefresh) {
  const std::uint32_t editor1 = open("Editor", 6001);
  const std::uint32_t editor2 = open("Editor", 6001);
  const std::uint32_t browser = open("Browser", 6002);
  windows_->activate(editor1);
  WindowFocusMonitor& monitor = start();
  monitor.refresh();  // nothing changed
  EXPECT_EQ(reports_.size(), 1u);

  monitor.detach();
  windows_->activate(editor2);  // unheard: no observer
  ASSERT_TRUE(runUntilSourceSees(6001, editor2));
  windows_->activate(browser);  // an activation is heard, and attaches again
  ASSERT_TRUE(runUntilReports(2));
  windows_->activate(editor2);
  ASSERT_TRUE(runUntilReports(3));
  EXPECT_EQ(reports_, (std::vector{focus("Editor", 6001, editor1), focus("Browser", 6002, browser),
                                   focus("Editor", 6001, editor2)}));

  monitor.detach();
  windows_->activate(editor1);
  ASSERT_TRUE(runUntilSourceSees(6001, editor1));
  EXPECT_EQ(reports_.size(), 3u);
  monitor.refresh();
  EXPECT_EQ(reports_.back(), focus("Editor", 6001, editor1));
  EXPECT_EQ(monitor.observedPID(), 6001);
}

TEST_F(WindowFocusMonitorX11Test, TheServerGoingAwayEndsReportsQuietly) {
  const std::uint32_t editor = open("Editor", 6001);
  windows_->activate(editor);
  WindowFocusMonitor& monitor = start();
  windows_.reset();
  xvfb_.reset();
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return !monitor.source().frontmostApplication(); }));
  monitor.refresh();
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(terminated_.empty());
}

}  // namespace
}  // namespace vexo

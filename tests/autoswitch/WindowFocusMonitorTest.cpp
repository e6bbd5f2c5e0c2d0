// The monitor's rules over a focus source driven by hand: what is reported,
// when a window observer is attached, and what trust and terminations do.
#include "autoswitch/WindowFocusMonitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/FakeFocusSource.h"

namespace vexo {
namespace {

const RunningApplication kFocusEditor{100, "org.example.Editor"};
const RunningApplication kFocusBrowser{200, "Browser"};

WindowFocus focus(const RunningApplication& application, std::optional<FocusSource::WindowId> window) {
  WindowFocus expected;
  expected.pid = application.pid;
  expected.bundleID = application.bundleIdentifier.value_or("pid:" + std::to_string(application.pid));
  expected.identifiedByProcess = !application.bundleIdentifier;
  if (window) expected.window = AXWindowToken{application.pid, *window};
  return expected;
}

// A monitor over a fake source, recording what it tells its owner.
struct Harness {
  Harness() {
    auto owned = std::make_unique<test::FakeFocusSource>();
    source = owned.get();
    monitor = std::make_unique<WindowFocusMonitor>(
        std::move(owned), [this](const WindowFocus& f) { reports.push_back(f); },
        [this](std::int32_t pid) { terminated.push_back(pid); });
  }

  test::FakeFocusSource* source;  // owned by the monitor
  std::unique_ptr<WindowFocusMonitor> monitor;
  std::vector<WindowFocus> reports;
  std::vector<std::int32_t> terminated;
};

TEST(WindowFocusMonitorTest, StartReportsTheFrontmostApplicationAtOnce) {
  struct Case {
    bool trusted;
    std::optional<FocusSource::WindowId> reportedWindow;
    std::vector<std::int32_t> observed;
  };
  for (const Case& c : {Case{true, 7, {100}}, Case{false, std::nullopt, {}}}) {
    Harness h;
    h.source->trusted = c.trusted;
    h.source->frontmost = kFocusEditor;
    h.source->windows[100] = 7;
    h.monitor->start();
    EXPECT_EQ(h.reports, std::vector{focus(kFocusEditor, c.reportedWindow)}) << "trusted " << c.trusted;
    EXPECT_EQ(h.source->observedPids(), c.observed) << "trusted " << c.trusted;
    EXPECT_EQ(h.monitor->lastFocus(), focus(kFocusEditor, c.reportedWindow));
  }
}

TEST(WindowFocusMonitorTest, NothingFrontmostAtStartWaitsForAnActivation) {
  Harness h;
  h.monitor->start();
  EXPECT_TRUE(h.reports.empty());
  EXPECT_FALSE(h.monitor->observedPID());
  h.source->activate(kFocusBrowser, 9);
  EXPECT_EQ(h.reports, std::vector{focus(kFocusBrowser, 9)});
  EXPECT_EQ(h.monitor->observedPID(), 200);
}

TEST(WindowFocusMonitorTest, OnlyChangesOfApplicationAndWindowAreReported) {
  Harness h;
  h.source->frontmost = kFocusEditor;
  h.source->windows[100] = 7;
  h.monitor->start();
  h.source->activate(kFocusEditor, 7);   // announced again, nothing changed
  h.source->activate(kFocusBrowser, 9);
  h.source->activate(kFocusEditor, 7);   // the same window, back after another application
  EXPECT_EQ(h.reports, (std::vector{focus(kFocusEditor, 7), focus(kFocusBrowser, 9), focus(kFocusEditor, 7)}));
  EXPECT_EQ(h.source->observedPids(), std::vector<std::int32_t>{100});
}

TEST(WindowFocusMonitorTest, WindowChangesInsideTheObservedApplicationAreReported) {
  Harness h;
  h.source->activate(kFocusEditor, 7);
  h.monitor->start();
  h.source->focusWindow(100, 8);
  h.source->focusWindow(100, 8);        // no change
  h.source->focusWindow(100, std::nullopt);  // its last window closed
  EXPECT_EQ(h.reports, (std::vector{focus(kFocusEditor, 7), focus(kFocusEditor, 8), focus(kFocusEditor, std::nullopt)}));

  // Another application is frontmost before the observer's news arrives:
  // the news is stale.
  h.source->frontmost = kFocusBrowser;
  h.source->windows[200] = 9;
  h.source->focusWindow(100, 5);
  EXPECT_EQ(h.reports.size(), 3u);
}

TEST(WindowFocusMonitorTest, ApplicationsWithoutIdentifierAreKeyedByTheirProcess) {
  Harness h;
  h.monitor->start();
  h.source->activate({301, std::nullopt}, 1);
  h.source->activate({302, std::nullopt}, 2);
  h.source->activate({0, std::nullopt}, 3);  // a process the window system cannot name
  h.source->activate(kFocusEditor, 4);
  ASSERT_EQ(h.reports.size(), 4u);
  EXPECT_EQ(h.reports[0].bundleID, "pid:301");
  EXPECT_EQ(h.reports[1].bundleID, "pid:302");
  EXPECT_EQ(h.reports[2].bundleID, "pid:0");
  EXPECT_EQ(h.reports[3].bundleID, "org.example.Editor");
  EXPECT_TRUE(h.reports[0].identifiedByProcess && h.reports[1].identifiedByProcess && h.reports[2].identifiedByProcess);
  EXPECT_FALSE(h.reports[3].identifiedByProcess);
}

TEST(WindowFocusMonitorTest, RefreshFollowsTrustAndReattachesOnlyForAnotherProcess) {
  Harness h;
  h.source->trusted = false;
  h.source->activate(kFocusEditor, 7);
  h.monitor->start();
  EXPECT_EQ(h.reports, std::vector{focus(kFocusEditor, std::nullopt)});
  EXPECT_EQ(h.source->observersMade, 0);

  // Trust granted while the user was away.
  h.source->trusted = true;
  h.monitor->refresh();
  EXPECT_EQ(h.reports.back(), focus(kFocusEditor, 7));
  EXPECT_EQ(h.source->observedPids(), std::vector<std::int32_t>{100});

  h.monitor->refresh();  // the same process: neither a new observer nor a report
  EXPECT_EQ(h.source->observersMade, 1);
  EXPECT_EQ(h.reports.size(), 2u);

  // Another application came to the front unannounced.
  h.source->frontmost = kFocusBrowser;
  h.source->windows[200] = 9;
  h.monitor->refresh();
  EXPECT_EQ(h.source->observersMade, 2);
  EXPECT_EQ(h.source->observedPids(), std::vector<std::int32_t>{200});
  EXPECT_EQ(h.reports.back(), focus(kFocusBrowser, 9));

  // Trust withdrawn: detached, nothing reported.
  h.source->trusted = false;
  h.monitor->refresh();
  EXPECT_TRUE(h.source->observedPids().empty());
  EXPECT_FALSE(h.monitor->observedPID());
  EXPECT_EQ(h.reports.size(), 3u);
}

TEST(WindowFocusMonitorTest, ActivationWithoutTrustDetaches) {
  Harness h;
  h.source->activate(kFocusEditor, 7);
  h.monitor->start();
  h.source->trusted = false;
  h.source->activate(kFocusBrowser, 9);
  EXPECT_TRUE(h.source->observedPids().empty());
  EXPECT_EQ(h.reports.back(), focus(kFocusBrowser, std::nullopt));
}

TEST(WindowFocusMonitorTest, TerminationOfTheReportedProcessClearsTheLastReport) {
  Harness h;
  h.source->activate(kFocusEditor, 7);
  h.monitor->start();

  h.source->terminate(200);  // not the one reported or observed
  EXPECT_EQ(h.terminated, std::vector<std::int32_t>{200});
  EXPECT_EQ(h.monitor->lastFocus(), focus(kFocusEditor, 7));
  EXPECT_EQ(h.monitor->observedPID(), 100);

  h.source->terminate(100);
  EXPECT_EQ(h.terminated, (std::vector<std::int32_t>{200, 100}));
  EXPECT_FALSE(h.monitor->lastFocus());
  EXPECT_FALSE(h.monitor->observedPID());
  EXPECT_TRUE(h.source->observedPids().empty());

  // The same report as before goes out again.
  h.source->activate(kFocusEditor, 7);
  EXPECT_EQ(h.reports, (std::vector{focus(kFocusEditor, 7), focus(kFocusEditor, 7)}));
}

TEST(WindowFocusMonitorTest, WithoutAnObserverWindowsAreStillReadAtEachReport) {
  Harness h;
  h.source->observersFail = true;
  h.source->activate(kFocusEditor, 7);
  h.monitor->start();
  EXPECT_FALSE(h.monitor->observedPID());
  h.source->focusWindow(100, 8);  // unobserved: unheard
  h.source->activate(kFocusBrowser, 9);
  h.source->activate(kFocusEditor);    // its window is read afresh
  EXPECT_EQ(h.reports, (std::vector{focus(kFocusEditor, 7), focus(kFocusBrowser, 9), focus(kFocusEditor, 8)}));
}

TEST(WindowFocusMonitorTest, StopObservingAndDetachEndEveryReport) {
  Harness h;
  h.source->activate(kFocusEditor, 7);
  h.monitor->start();
  h.monitor->stopObserving();
  h.monitor->detach();
  h.monitor->detach();
  h.monitor->stopObserving();
  h.source->activate(kFocusBrowser, 9);
  h.source->focusWindow(100, 8);
  h.source->terminate(100);
  EXPECT_EQ(h.reports.size(), 1u);
  EXPECT_TRUE(h.terminated.empty());
  EXPECT_TRUE(h.source->observedPids().empty());

  // The owner forgets the last report when it stops; a new start reports
  // what is frontmost then.
  h.monitor->clearLastFocus();
  h.monitor->start();
  EXPECT_EQ(h.reports.back(), focus(kFocusBrowser, 9));
}

TEST(WindowFocusMonitorTest, WindowTokensTellProcessesApart) {
  std::unordered_set<AXWindowToken> tokens{{100, 7}, {100, 7}, {101, 7}, {100, 8}, {-1, 7}};
  EXPECT_EQ(tokens.size(), 4u);
  EXPECT_NE(focus(kFocusEditor, 7), focus(kFocusEditor, std::nullopt));
  EXPECT_NE(focus(kFocusEditor, 7), focus(RunningApplication{101, "org.example.Editor"}, 7));
}

}  // namespace
}  // namespace vexo

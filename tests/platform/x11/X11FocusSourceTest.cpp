// The X11 focus source against a private Xvfb: windows made and focused
// the way applications and a window manager do it, events read on a real
// main loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/IdleProcess.h"
#include "kit/TempDir.h"
#include "kit/XFocusWindows.h"
#include "kit/XRandrMonitors.h"
#include "kit/XvfbServer.h"
#include "platform/FocusSource.h"
#include "support/EventLoop.h"

using namespace std::chrono_literals;

namespace vexo {
namespace {

using Window = test::XFocusWindows::Window;
using test::XFocusWindows;

std::string thisHost() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// What the source announced, in order.
struct Activated {
  RunningApplication application;
  friend bool operator==(const Activated&, const Activated&) = default;
};
struct WindowMoved {
  std::int32_t pid;
  friend bool operator==(const WindowMoved&, const WindowMoved&) = default;
};
struct Exited {
  std::int32_t pid;
  friend bool operator==(const Exited&, const Exited&) = default;
};
using Event = std::variant<Activated, WindowMoved, Exited>;

std::ostream& operator<<(std::ostream& out, const Event& event) {
  if (const auto* a = std::get_if<Activated>(&event)) {
    return out << "activated " << a->application.pid << " " << a->application.bundleIdentifier.value_or("-");
  }
  if (const auto* w = std::get_if<WindowMoved>(&event)) return out << "window of " << w->pid;
  return out << "exited " << std::get<Exited>(event).pid;
}

class X11FocusSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    xvfb_.emplace();
    windows_.emplace();
  }

  std::unique_ptr<FocusSource> open() {
    auto source = openX11FocusSource(loop_);
    subscriptions_.push_back(source->observeActivations(
        [this](const RunningApplication& application) { events_.push_back(Activated{application}); }));
    subscriptions_.push_back(
        source->observeTerminations([this](std::int32_t pid) { events_.push_back(Exited{pid}); }));
    return source;
  }

  // Every window change of `pid` goes to the event list too.
  void observeWindowsOf(FocusSource& source, std::int32_t pid) {
    subscriptions_.push_back(source.observeWindows(pid, [this, pid] { events_.push_back(WindowMoved{pid}); }));
  }

  // Runs the loop until `window` is the focused window of `pid`.
  bool runUntilFocused(FocusSource& source, std::int32_t pid, std::uint32_t window) {
    return test::runLoopUntil(loop_, [&] { return source.focusedWindow(pid) == window; });
  }

  // Gives an event that should change nothing the time to arrive.
  void quiet() {
    loop_.runUntil([] { return false; }, 200ms);
  }

  bool runUntilEvents(std::size_t count) {
    return test::runLoopUntil(loop_, [&] { return events_.size() >= count; });
  }

  test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  test::ScopedEnv sessionType_{"XDG_SESSION_TYPE", std::nullopt};
  EventLoop loop_;
  std::optional<test::XvfbServer> xvfb_;
  std::optional<XFocusWindows> windows_;
  std::vector<Event> events_;
  std::vector<Subscription> subscriptions_;  // before the sources they watch go
};

TEST_F(X11FocusSourceTest, TheActiveWindowNamesTheApplication) {
  const std::int32_t self = ::getpid();
  struct Case {
    const char* what;
    Window window;
    RunningApplication expected;
  };
  const Case cases[] = {
      {"class and process", {XFocusWindows::wmClass("editor", "Editor"), 4242, std::nullopt}, {4242, "Editor"}},
      {"no WM_CLASS", {std::nullopt, 4243, std::nullopt}, {4243, std::nullopt}},
      {"an empty class", {std::string("editor\0", 7), 4244, std::nullopt}, {4244, std::nullopt}},
      {"no _NET_WM_PID: the connection's process",
       {XFocusWindows::wmClass("term", "Term"), std::nullopt, std::nullopt},
       {self, "Term"}},
      {"a process of this host", {XFocusWindows::wmClass("a", "A"), 4245, thisHost()}, {4245, "A"}},
      {"a process of another host is not ours",
       {XFocusWindows::wmClass("a", "A"), 4246, std::string("elsewhere.invalid")},
       {self, "A"}},
      {"Latin-1 class", {XFocusWindows::wmClass("cafe", "Caf\xe9"), 4247, std::nullopt}, {4247, "Caf\u00e9"}},
      {"UTF-8 class", {XFocusWindows::wmClass("bianji", "编辑器"), 4248, std::nullopt}, {4248, "编辑器"}},
  };
  auto source = open();
  for (const Case& c : cases) {
    const std::uint32_t window = windows_->open(c.window);
    windows_->activate(window);
    ASSERT_TRUE(runUntilFocused(*source, c.expected.pid, window)) << c.what;
    EXPECT_EQ(source->frontmostApplication(), c.expected) << c.what;
    EXPECT_TRUE(source->isTrusted());
  }
}

TEST_F(X11FocusSourceTest, ActivationsAndWindowChangesAreToldApart) {
  const Window editor{XFocusWindows::wmClass("editor", "Editor"), 5001, std::nullopt};
  const Window browser{XFocusWindows::wmClass("browser", "Browser"), 5002, std::nullopt};
  const std::uint32_t editor1 = windows_->open(editor);
  const std::uint32_t editor2 = windows_->open(editor);
  const std::uint32_t browser1 = windows_->open(browser);
  auto source = open();
  observeWindowsOf(*source, 5001);

  // Each step waits until the source has read it: changes that arrive
  // together are read as one, the latest.
  windows_->activate(editor1);
  ASSERT_TRUE(runUntilFocused(*source, 5001, editor1));
  windows_->activate(editor2);
  ASSERT_TRUE(runUntilFocused(*source, 5001, editor2));
  windows_->activate(editor2);  // the property rewritten with the same window
  quiet();
  windows_->activate(browser1);
  ASSERT_TRUE(runUntilFocused(*source, 5002, browser1));
  windows_->activate(editor1);
  ASSERT_TRUE(runUntilFocused(*source, 5001, editor1));
  const std::vector<Event> expected{Activated{{5001, "Editor"}}, WindowMoved{5001}, Activated{{5002, "Browser"}},
                                    Activated{{5001, "Editor"}}};
  EXPECT_EQ(events_, expected);
  EXPECT_EQ(source->focusedWindow(5002), std::nullopt) << "only the focused window is told";
}

TEST_F(X11FocusSourceTest, TheFocusAtOpeningIsKnownButNotAnnounced) {
  const Window editor{XFocusWindows::wmClass("editor", "Editor"), 5001, std::nullopt};
  const std::uint32_t editor1 = windows_->open(editor);
  const std::uint32_t editor2 = windows_->open(editor);
  windows_->activate(editor1);
  auto source = open();
  EXPECT_EQ(source->frontmostApplication(), (RunningApplication{5001, "Editor"}));
  EXPECT_EQ(source->focusedWindow(5001), editor1);
  observeWindowsOf(*source, 5001);
  windows_->activate(editor2);
  ASSERT_TRUE(runUntilEvents(1));
  EXPECT_EQ(events_, std::vector<Event>{WindowMoved{5001}});
}

TEST_F(X11FocusSourceTest, NoFocusAndDestroyedWindowsAreNotApplications) {
  const Window editor{XFocusWindows::wmClass("editor", "Editor"), 5001, std::nullopt};
  const std::uint32_t first = windows_->open(editor);
  const std::uint32_t second = windows_->open(editor);
  auto source = open();
  EXPECT_EQ(source->frontmostApplication(), std::nullopt);

  windows_->activate(first);
  ASSERT_TRUE(runUntilFocused(*source, 5001, first));
  windows_->activate(0);  // the desktop
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return !source->frontmostApplication(); }));

  windows_->activate(first);
  ASSERT_TRUE(runUntilFocused(*source, 5001, first));
  // Destroyed while the window manager still names it.
  windows_->destroy(first);
  windows_->activate(first);
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return !source->frontmostApplication(); }));
  EXPECT_EQ(source->focusedWindow(5001), std::nullopt);

  // Each return from no focus is an activation, even of the same application.
  windows_->activate(second);
  ASSERT_TRUE(runUntilFocused(*source, 5001, second));
  const Event editorActivated = Activated{{5001, "Editor"}};
  EXPECT_EQ(events_, (std::vector<Event>{editorActivated, editorActivated, editorActivated}));
}

TEST_F(X11FocusSourceTest, ExitsOfFrontmostProcessesAreTold) {
  test::IdleProcess application;
  test::IdleProcess bystander;  // named by a window never focused
  const std::int32_t pid = application.pid();
  const std::uint32_t window =
      windows_->open({XFocusWindows::wmClass("app", "App"), static_cast<std::uint32_t>(pid), std::nullopt});
  [[maybe_unused]] const std::uint32_t unfocused = windows_->open(
      {XFocusWindows::wmClass("other", "Other"), static_cast<std::uint32_t>(bystander.pid()), std::nullopt});
  auto source = open();
  windows_->activate(window);
  ASSERT_TRUE(runUntilFocused(*source, pid, window));

  bystander.end();
  application.end();
  ASSERT_TRUE(runUntilEvents(2));
  EXPECT_EQ(events_, (std::vector<Event>{Activated{{pid, "App"}}, Exited{pid}}));
  // Its windows went with it.
  EXPECT_EQ(source->frontmostApplication(), std::nullopt);
}

TEST_F(X11FocusSourceTest, TheServerGoingAwaySilencesTheSource) {
  test::IdleProcess application;
  const std::int32_t pid = application.pid();
  const std::uint32_t window =
      windows_->open({XFocusWindows::wmClass("app", "App"), static_cast<std::uint32_t>(pid), std::nullopt});
  auto source = open();
  windows_->activate(window);
  ASSERT_TRUE(runUntilFocused(*source, pid, window));

  windows_.reset();
  xvfb_.reset();
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return !source->frontmostApplication(); }));
  // The dead connection is no longer watched: the loop sleeps instead of
  // waking for it again and again.
  int wakeups = 0;
  loop_.runUntil([&] { return ++wakeups > 1000; }, 300ms);
  EXPECT_LT(wakeups, 50);

  // Exits are told still.
  application.end();
  ASSERT_TRUE(runUntilEvents(2));
  EXPECT_EQ(events_.back(), Event{Exited{pid}});
  EXPECT_EQ(source->focusedWindow(pid), std::nullopt);
}

TEST(X11FocusSourceOpenTest, WithoutAnX11DisplayOpeningSaysWhy) {
  using Reason = FocusSourceUnavailable::Reason;
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    std::optional<std::string> sessionType;
    Reason expected;
  };
  // A display number no server listens on.
  const std::string nowhere = ":64999";
  const Case cases[] = {
      {std::nullopt, "wayland-0", std::nullopt, Reason::wayland},
      {std::string(), "wayland-0", std::nullopt, Reason::wayland},
      {nowhere, "wayland-0", std::nullopt, Reason::wayland},
      {std::nullopt, std::nullopt, "wayland", Reason::wayland},
      {nowhere, std::nullopt, "wayland", Reason::wayland},
      {std::nullopt, std::nullopt, std::nullopt, Reason::noDisplay},
      {std::string(), std::string(), "x11", Reason::noDisplay},
      {nowhere, std::nullopt, "x11", Reason::cannotConnect},
  };
  EventLoop loop;
  for (const Case& c : cases) {
    test::ScopedEnv display("DISPLAY", c.display);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    test::ScopedEnv sessionType("XDG_SESSION_TYPE", c.sessionType);
    const std::string what = c.display.value_or("(unset)") + " / " + c.wayland.value_or("(unset)") + " / " +
                             c.sessionType.value_or("(unset)");
    try {
      auto source = openX11FocusSource(loop);
      ADD_FAILURE() << what << " opened";
    } catch (const FocusSourceUnavailable& error) {
      EXPECT_EQ(error.reason(), c.expected) << what;
      EXPECT_EQ(error.display(), c.display.value_or("")) << what;
    }
  }
}

// In a Wayland session the X11 display is Xwayland's, which holds only the
// windows of X11 programs: following it would follow some windows and miss
// the rest, so it is refused as the screen reader refuses it, whichever
// variable tells the session. Xwayland is recognised by the names of its
// RandR monitors, as before it named itself by an extension.
TEST(X11FocusSourceOpenTest, AWaylandSessionsXwaylandIsRefused) {
  if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::XvfbServer server;
  test::XRandrMonitors randr;
  randr.set("XWAYLAND0", 0, 0, 1920, 1080, /*takeOutput=*/true);
  struct Case {
    std::optional<std::string> wayland;
    std::optional<std::string> sessionType;
    bool refused;
  };
  const Case cases[] = {
      {"wayland-0", std::nullopt, true},
      {std::nullopt, "wayland", true},
      {"wayland-0", "wayland", true},
      {std::nullopt, "x11", false},
      {std::nullopt, std::nullopt, false},
  };
  EventLoop loop;
  for (const Case& c : cases) {
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    test::ScopedEnv sessionType("XDG_SESSION_TYPE", c.sessionType);
    const std::string what = c.wayland.value_or("(unset)") + " / " + c.sessionType.value_or("(unset)");
    try {
      auto source = openX11FocusSource(loop);
      EXPECT_FALSE(c.refused) << what << " opened";
    } catch (const FocusSourceUnavailable& error) {
      EXPECT_TRUE(c.refused) << what << " refused";
      EXPECT_EQ(error.reason(), FocusSourceUnavailable::Reason::wayland) << what;
      EXPECT_EQ(error.display(), server.display()) << what;
    }
  }
}

}  // namespace
}  // namespace vexo

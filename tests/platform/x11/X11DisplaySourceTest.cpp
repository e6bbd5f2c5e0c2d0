// The X11 display source against a private Xvfb: RandR monitors, captures
// of windows with known pixels, painting out, change events, refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/PgmFile.h"
#include "kit/TempDir.h"
#include "kit/XImageWindows.h"
#include "kit/XRandrMonitors.h"
#include "kit/XWindowFrames.h"
#include "kit/XvfbServer.h"
#include "platform/DisplaySource.h"
#include "platform/x11/X11DisplayCapture.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

const std::filesystem::path kScreenData = std::filesystem::path(VEXO_TEST_DATA_DIR) / "screen";

// A black root window ("-br"), so that what lies outside the test's windows
// is known.
test::XvfbServer::Options blackRoot(std::vector<std::string> more = {}) {
  test::XvfbServer::Options options;
  options.arguments = {"-br"};
  options.arguments.insert(options.arguments.end(), more.begin(), more.end());
  return options;
}

// The part of `image` at (x, y) of `size`.
GreyImage crop(const GreyImage& image, int x, int y, int width, int height) {
  GreyImage part(width, height);
  for (int row = 0; row < height; ++row) {
    std::copy_n(image.row(y + row) + x, width, part.row(row));
  }
  return part;
}

bool allPixels(const GreyImage& image, std::uint8_t value) {
  return std::all_of(image.pixels.begin(), image.pixels.end(), [value](std::uint8_t p) { return p == value; });
}

const Display* findDisplay(const std::vector<Display>& displays, std::uint32_t id) {
  for (const Display& display : displays) {
    if (display.id == id) return &display;
  }
  return nullptr;
}

class X11DisplaySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(X11DisplaySourceTest, ListsRandrMonitorsAndMarksMirrors) {
  test::XvfbServer server;
  {
    std::vector<Display> displays = makeX11DisplaySource()->displays();
    ASSERT_EQ(displays.size(), 1u);  // Xvfb's automatic monitor
    EXPECT_EQ(displays[0].frame, (PixelRect{0, 0, 1920, 1080}));
    EXPECT_FALSE(displays[0].mirrors);
  }
  test::XRandrMonitors randr;
  const std::uint32_t left = randr.set("LEFT", 0, 0, 960, 1080, /*takeOutput=*/true);
  const std::uint32_t right = randr.set("RIGHT", 960, 0, 960, 1080);
  const std::uint32_t mirror = randr.set("MIRROR", 0, 0, 960, 1080);
  const std::vector<Display> displays = makeX11DisplaySource()->displays();
  ASSERT_EQ(displays.size(), 3u);  // the automatic monitor gave its output to LEFT
  const Display* l = findDisplay(displays, left);
  const Display* r = findDisplay(displays, right);
  const Display* m = findDisplay(displays, mirror);
  ASSERT_TRUE(l && r && m);
  EXPECT_EQ(l->frame, (PixelRect{0, 0, 960, 1080}));
  EXPECT_EQ(r->frame, (PixelRect{960, 0, 960, 1080}));
  EXPECT_EQ(m->frame, l->frame);
  EXPECT_FALSE(r->mirrors);
  // The later of two displays with one area is the mirror.
  EXPECT_NE(l->mirrors, m->mirrors);
  EXPECT_EQ(m->mirrors, m > l);
}

TEST_F(X11DisplaySourceTest, WithoutMonitorsTheWholeScreenIsOneDisplay) {
  test::XvfbServer server;
  test::XRandrMonitors randr;
  randr.switchOffAndResize(1600, 900);
  const std::vector<Display> displays = makeX11DisplaySource()->displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].frame, (PixelRect{0, 0, 1600, 900}));
  EXPECT_FALSE(displays[0].mirrors);
  EXPECT_NE(displays[0].id, 0u);
}

TEST_F(X11DisplaySourceTest, CapturesWhatWindowsShowWithAndWithoutSharedMemory) {
  for (const bool sharedMemory : {true, false}) {
    SCOPED_TRACE(sharedMemory ? "MIT-SHM" : "GetImage");
    test::XvfbServer server(blackRoot(sharedMemory ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"-extension", "MIT-SHM"}));
    test::XImageWindows windows;
    const GreyImage chinese = test::readPgm(kScreenData / "chinese.pgm");
    windows.show(chinese, 100, 50);
    const Display display = makeX11DisplaySource()->displays().at(0);
    X11DisplayCapture capture({display, {}}, 1920, 1080);
    EXPECT_EQ(capture.usesSharedMemory(), sharedMemory);
    const Frame frame = capture.capture();
    ASSERT_EQ(frame.status, Frame::Status::complete);
    ASSERT_EQ(frame.image.width, 1920);
    ASSERT_EQ(frame.image.height, 1080);
    EXPECT_EQ(crop(frame.image, 100, 50, chinese.width, chinese.height), chinese);
    EXPECT_TRUE(allPixels(crop(frame.image, 0, 0, 100, 1080), 0));
  }
}

TEST_F(X11DisplaySourceTest, AnUnchangedScreenGivesIdleFrames) {
  test::XvfbServer server(blackRoot());
  test::XImageWindows windows;
  const GreyImage english = test::readPgm(kScreenData / "english.pgm");
  const std::uint32_t window = windows.show(english, 10, 10);
  X11DisplayCapture capture({makeX11DisplaySource()->displays().at(0), {}}, 1920, 1080);
  EXPECT_EQ(capture.capture().status, Frame::Status::complete);
  EXPECT_EQ(capture.capture().status, Frame::Status::idle);
  windows.move(window, 300, 10);
  const Frame moved = capture.capture();
  ASSERT_EQ(moved.status, Frame::Status::complete);
  EXPECT_EQ(crop(moved.image, 300, 10, english.width, english.height), english);
  EXPECT_EQ(capture.capture().status, Frame::Status::idle);
}

TEST_F(X11DisplaySourceTest, PaintsOutTheUncoveredPartsOfExcludedWindows) {
  test::XvfbServer server(blackRoot());
  test::XImageWindows windows;
  const GreyImage candidate = test::readPgm(kScreenData / "candidate.pgm");
  const GreyImage english = test::readPgm(kScreenData / "english.pgm");
  const GreyImage mixed = test::readPgm(kScreenData / "mixed.pgm");
  constexpr pid_t kInputMethod = 4242;
  windows.show(candidate, 100, 100, kInputMethod);
  windows.show(english, 600, 100, kInputMethod + 1);
  // On top of the input method's window, covering its lower right part.
  windows.show(mixed, 160, 130);
  X11DisplayCapture capture({makeX11DisplaySource()->displays().at(0), {kInputMethod}}, 1920, 1080);
  const Frame frame = capture.capture();
  ASSERT_EQ(frame.status, Frame::Status::complete);
  EXPECT_EQ(crop(frame.image, 160, 130, mixed.width, mixed.height), mixed);
  EXPECT_EQ(crop(frame.image, 600, 100, english.width, english.height), english);
  // What shows of the input method's window: above and left of the cover.
  EXPECT_TRUE(allPixels(crop(frame.image, 100, 100, candidate.width, 30), 255));
  EXPECT_TRUE(allPixels(crop(frame.image, 100, 100, 60, candidate.height), 255));
  // Around it the black root.
  EXPECT_TRUE(allPixels(crop(frame.image, 0, 0, 100, 300), 0));
}

TEST_F(X11DisplaySourceTest, PaintsOutWindowsOfAnExcludedClassAndTheOtherWindowsOfTheirClient) {
  test::XvfbServer server(blackRoot());
  test::XImageWindows windows;
  // Another client stands in for the input method, whose process nobody
  // told: one of its windows has the class, another (a popup made before
  // its class was set) has nothing.
  test::XImageWindows inputMethod;
  test::XImageWindows other;
  const GreyImage candidate = test::readPgm(kScreenData / "candidate.pgm");
  const GreyImage mixed = test::readPgm(kScreenData / "mixed.pgm");
  const GreyImage english = test::readPgm(kScreenData / "english.pgm");
  const GreyImage chinese = test::readPgm(kScreenData / "chinese.pgm");
  inputMethod.show(candidate, 100, 100, test::XImageWindows::Identity{std::nullopt, "fcitx"});
  inputMethod.show(mixed, 400, 100);
  windows.show(english, 100, 400, test::XImageWindows::Identity{std::nullopt, "gedit"});
  other.show(chinese, 400, 400, test::XImageWindows::Identity{std::nullopt, "Fcitx"});
  CaptureFilter filter{makeX11DisplaySource()->displays().at(0), {}, {"fcitx"}};
  X11DisplayCapture capture(filter, 1920, 1080);
  const Frame frame = capture.capture();
  ASSERT_EQ(frame.status, Frame::Status::complete);
  EXPECT_TRUE(allPixels(crop(frame.image, 100, 100, candidate.width, candidate.height), 255));
  EXPECT_TRUE(allPixels(crop(frame.image, 400, 100, mixed.width, mixed.height), 255));
  EXPECT_EQ(crop(frame.image, 100, 400, english.width, english.height), english);
  // Classes are told apart exactly.
  EXPECT_EQ(crop(frame.image, 400, 400, chinese.width, chinese.height), chinese);
}

// A popup of the input method that is mapped or moved while a frame is
// taken: the capture lists the windows and reads the pixels in one grab of
// the server, so the popup's pixels are either not in the frame yet or
// painted out. Read in two steps, the popup would show where the listing
// did not see it.
TEST_F(X11DisplaySourceTest, APopupThatAppearsOrMovesDuringACaptureIsNeverRead) {
  // A grey no other window shows.
  constexpr std::uint8_t kPopupGrey = 128;
  auto popupPixels = [&](const GreyImage& image) {
    return std::count(image.pixels.begin(), image.pixels.end(), kPopupGrey);
  };
  for (const bool appears : {true, false}) {
    SCOPED_TRACE(appears ? "appears" : "moves");
    test::XvfbServer server(blackRoot());
    test::XImageWindows inputMethod;
    const std::uint32_t popup = inputMethod.create(GreyImage(200, 80, kPopupGrey), 100, 100,
                                                   test::XImageWindows::Identity{std::nullopt, "fcitx"});
    if (!appears) inputMethod.map(popup);
    X11DisplayCapture capture({makeX11DisplaySource()->displays().at(0), {}, {"fcitx"}}, 1920, 1080);
    capture.setBetweenListingAndReading([&] {
      if (appears) {
        inputMethod.requestMap(popup);
      } else {
        inputMethod.requestMove(popup, 300, 300);
      }
      // Time for the server to carry the request out, were it free to.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const Frame during = capture.capture();
    ASSERT_EQ(during.status, Frame::Status::complete);
    EXPECT_EQ(popupPixels(during.image), 0);
    // Once the server has carried the request out, the next frame paints
    // the popup out where it is now.
    capture.setBetweenListingAndReading(nullptr);
    inputMethod.sync();
    const Frame after = capture.capture();
    ASSERT_EQ(after.status, Frame::Status::complete);
    EXPECT_EQ(popupPixels(after.image), 0);
    const int x = appears ? 100 : 300, y = appears ? 100 : 300;
    EXPECT_TRUE(allPixels(crop(after.image, x, y, 200, 80), 255));
  }
}

// Under a reparenting window manager the top-level window is the manager's
// frame: it goes with what the program's window inside it says of itself.
TEST_F(X11DisplaySourceTest, PaintsOutFramedWindowsByWhatTheWindowInsideSays) {
  constexpr pid_t kInputMethod = 4242;
  const struct {
    const char* name;
    test::XImageWindows::Identity identity;
    bool paintedOut;
  } cases[] = {
      {"the input method's process", {kInputMethod, std::nullopt}, true},
      {"the input method's class", {std::nullopt, "fcitx"}, true},
      {"another program", {kInputMethod + 1, "gedit"}, false},
  };
  const GreyImage english = test::readPgm(kScreenData / "english.pgm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::XvfbServer server(blackRoot());
    test::XImageWindows program;
    test::XWindowFrames manager;
    const std::uint32_t window = program.create(english, 0, 0, c.identity);
    manager.frame(window, 96, 92, english.width, english.height);
    program.map(window);
    X11DisplayCapture capture({makeX11DisplaySource()->displays().at(0), {kInputMethod}, {"fcitx"}}, 1920, 1080);
    const Frame frame = capture.capture();
    ASSERT_EQ(frame.status, Frame::Status::complete);
    // The frame's border lies 4 pixels around the window, 8 above it.
    const GreyImage framed = crop(frame.image, 96, 92, english.width + 8, english.height + 12);
    if (c.paintedOut) {
      EXPECT_TRUE(allPixels(framed, 255));
    } else {
      EXPECT_EQ(crop(frame.image, 100, 100, english.width, english.height), english);
    }
  }
}

TEST_F(X11DisplaySourceTest, FindsTheOwnerOfAWindowWithoutItsPid) {
  test::XvfbServer server(blackRoot());
  test::XImageWindows windows;  // this process's client, no _NET_WM_PID
  const GreyImage chinese = test::readPgm(kScreenData / "chinese.pgm");
  windows.show(chinese, 40, 40);
  X11DisplayCapture capture({makeX11DisplaySource()->displays().at(0), {::getpid()}}, 1920, 1080);
  const Frame frame = capture.capture();
  ASSERT_EQ(frame.status, Frame::Status::complete);
  EXPECT_TRUE(allPixels(crop(frame.image, 40, 40, chinese.width, chinese.height), 255));
}

TEST_F(X11DisplaySourceTest, ScalesADisplayToTheRequestedSize) {
  test::XvfbServer server(blackRoot());
  test::XImageWindows windows;
  windows.show(GreyImage(200, 100, 100), 100, 100);
  windows.show(test::readPgm(kScreenData / "english.pgm"), 1000, 600);
  X11DisplayCapture capture({makeX11DisplaySource()->displays().at(0), {}}, 960, 540);
  const Frame frame = capture.capture();
  ASSERT_EQ(frame.status, Frame::Status::complete);
  EXPECT_EQ(frame.image.width, 960);
  EXPECT_EQ(frame.image.height, 540);
  EXPECT_TRUE(allPixels(crop(frame.image, 50, 50, 100, 50), 100));
  EXPECT_TRUE(allPixels(crop(frame.image, 0, 0, 50, 540), 0));
}

TEST_F(X11DisplaySourceTest, AnnouncesScreenChangesOnTheMainThread) {
  test::XvfbServer server;
  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  int changes = 0;
  Subscription watch = makeX11DisplaySource()->watchChanges([&] {
    EXPECT_TRUE(loop.isLoopThread());
    ++changes;
  });
  test::XRandrMonitors randr;
  // A monitor defined by hand, then the screen itself.
  randr.set("LEFT", 0, 0, 960, 1080);
  EXPECT_TRUE(test::runLoopUntil(loop, [&] { return changes > 0; }));
  const int afterMonitor = changes;
  randr.switchOffAndResize(1600, 900);
  EXPECT_TRUE(test::runLoopUntil(loop, [&] { return changes > afterMonitor; }));
  watch.reset();
  const int seen = changes;
  randr.switchOffAndResize(1280, 720);
  loop.runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(changes, seen);
}

TEST_F(X11DisplaySourceTest, RefusesWithoutAnX11ScreenToRead) {
  test::XvfbServer server;
  const std::string xvfb = server.display();
  struct Case {
    const char* name;
    std::optional<std::string> wayland;
    std::optional<std::string> display;
    DisplayError::Kind kind;
  };
  const Case cases[] = {
      {"Wayland, no DISPLAY", "wayland-0", std::nullopt, DisplayError::Kind::waylandSession},
      {"Wayland, dead DISPLAY", "wayland-0", ":9876", DisplayError::Kind::waylandSession},
      {"no display at all", std::nullopt, std::nullopt, DisplayError::Kind::noDisplay},
      {"dead DISPLAY", std::nullopt, ":9876", DisplayError::Kind::noDisplay},
      {"empty DISPLAY", std::nullopt, "", DisplayError::Kind::noDisplay},
  };
  for (const Case& c : cases) {
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    test::ScopedEnv display("DISPLAY", c.display);
    auto source = makeX11DisplaySource();
    try {
      source->displays();
      ADD_FAILURE() << c.name << ": listed displays";
    } catch (const DisplayError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name;
    }
    try {
      source->open({Display{1, {0, 0, 10, 10}, false}, {}}, 10, 10);
      ADD_FAILURE() << c.name << ": opened a capture";
    } catch (const DisplayError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name;
    }
  }
  // An X server of its own in a Wayland session (a nested one) is read.
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(makeX11DisplaySource()->displays().size(), 1u);
  // Xwayland before it named itself by an extension: its outputs' names.
  test::XRandrMonitors randr;
  randr.set("XWAYLAND0", 0, 0, 1920, 1080, /*takeOutput=*/true);
  try {
    makeX11DisplaySource()->displays();
    ADD_FAILURE() << "listed Xwayland's displays";
  } catch (const DisplayError& error) {
    EXPECT_EQ(error.kind(), DisplayError::Kind::waylandSession);
  }
}

TEST_F(X11DisplaySourceTest, ALostServerEndsTheCapture) {
  std::optional<test::XvfbServer> server(std::in_place);
  const std::string display = server->display();
  X11DisplayCapture capture({makeX11DisplaySource()->displays().at(0), {}}, 1920, 1080);
  EXPECT_EQ(capture.capture().status, Frame::Status::complete);
  server.reset();
  test::ScopedEnv keep("DISPLAY", display);
  try {
    capture.capture();
    FAIL() << "captured without a server";
  } catch (const DisplayError& error) {
    EXPECT_EQ(error.kind(), DisplayError::Kind::connectionLost);
  }
}

}  // namespace
}  // namespace vexo

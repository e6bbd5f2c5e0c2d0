// Without an X11 display the auto switch refuses with a message the user
// can act on.
#include "autoswitch/OpenFocusSource.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/AppError.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "support/EventLoop.h"

namespace vexo {
namespace {

TEST(OpenFocusSourceTest, EachMissingDisplayHasItsMessage) {
  test::EnglishInterface english;
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    std::optional<std::string> sessionType;
    std::string message;
  };
  const std::string waylandText =
      "Auto-switch follows windows through X11 and cannot work in a Wayland session. Use an X11 session to turn it "
      "on.";
  const Case cases[] = {
      {std::nullopt, "wayland-0", std::nullopt, waylandText},
      {":64999", std::nullopt, "wayland", waylandText},
      {std::nullopt, std::nullopt, std::nullopt,
       "Auto-switch needs an X11 display to follow windows, and none is set (DISPLAY)."},
      {":64999", std::nullopt, "x11", "Auto-switch cannot connect to the X11 display :64999."},
  };
  EventLoop loop;
  for (const Case& c : cases) {
    test::ScopedEnv display("DISPLAY", c.display);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    test::ScopedEnv sessionType("XDG_SESSION_TYPE", c.sessionType);
    try {
      auto source = openFocusSource(loop);
      ADD_FAILURE() << c.message << ": opened";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vexo

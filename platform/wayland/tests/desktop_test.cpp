// The choice of desktop at start-up.
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/permissions.h"

namespace nivra::platform {
namespace {

TEST(DesktopKind, ChosenFromTheSessionUnlessForced) {
  constexpr auto X = DesktopKind::X11;
  constexpr auto W = DesktopKind::Wayland;
  struct Case {
    const char* forced;
    const char* session_type;
    const char* wayland_display;
    DesktopKind expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, X},
      {nullptr, "x11", nullptr, X},
      {nullptr, "tty", "", X},
      {nullptr, "wayland", nullptr, W},
      {nullptr, nullptr, "wayland-0", W},
      {nullptr, "tty", "wayland-1", W},
      {"x11", "wayland", "wayland-0", X},
      {"wayland", "x11", nullptr, W},
      {"", "wayland", nullptr, W},       // empty: not forced
      {"mir", nullptr, "wayland-0", W},  // unknown: not forced
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_kind_from(c.forced, c.session_type, c.wayland_display), c.expected)
        << (c.forced ? c.forced : "-") << " " << (c.session_type ? c.session_type : "-") << " "
        << (c.wayland_display ? c.wayland_display : "-");
  }
}

// The setting rules every check of the session's kind, the X11 backend's refusal of a Wayland
// session included: forcing X11 in a Wayland session gives X11 (XWayland) for everything.
TEST(DesktopKind, TheSettingRulesTheSessionChecksToo) {
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("WAYLAND_DISPLAY", "wayland-9", 1);
  setenv("NIVRA_DESKTOP", "x11", 1);
  EXPECT_EQ(desktop_kind(), DesktopKind::X11);
  EXPECT_FALSE(wayland_session());
  unsetenv("NIVRA_DESKTOP");
  EXPECT_TRUE(wayland_session());
  setenv("XDG_SESSION_TYPE", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NIVRA_DESKTOP", "wayland", 1);
  EXPECT_TRUE(wayland_session());
  unsetenv("NIVRA_DESKTOP");
  EXPECT_FALSE(wayland_session());
}

}  // namespace
}  // namespace nivra::platform

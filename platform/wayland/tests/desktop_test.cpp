// The choice of desktop at start-up.
#include "platform/desktop.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nivra::platform

// The kind of desktop session this program runs in, from its environment and the setting
// that forces one.
#include <cstdlib>
#include <string_view>

#include "platform/desktop.h"
#include "platform/permissions.h"

namespace nivra::platform {

DesktopKind desktop_kind_from(const char* forced, const char* session_type,
                              const char* wayland_display) {
  const std::string_view force = forced ? forced : "";
  if (force == "x11") return DesktopKind::X11;
  if (force == "wayland") return DesktopKind::Wayland;
  if (session_type && std::string_view(session_type) == "wayland") return DesktopKind::Wayland;
  if (wayland_display && *wayland_display) return DesktopKind::Wayland;
  return DesktopKind::X11;
}

DesktopKind desktop_kind() {
  return desktop_kind_from(std::getenv("NIVRA_DESKTOP"), std::getenv("XDG_SESSION_TYPE"),
                           std::getenv("WAYLAND_DISPLAY"));
}

bool wayland_session() { return desktop_kind() == DesktopKind::Wayland; }

}  // namespace nivra::platform

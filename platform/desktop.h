// Which desktop the platform backends talk to.
#pragma once

namespace nivra::platform {

enum class DesktopKind { X11, Wayland };

// NIVRA_DESKTOP=x11 or =wayland when set; else Wayland when the session is a Wayland one
// (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set), else X11.
[[nodiscard]] DesktopKind desktop_kind();
// The same choice from the values of those settings (null when not set).
[[nodiscard]] DesktopKind desktop_kind_from(const char* forced, const char* session_type,
                                            const char* wayland_display);

}  // namespace nivra::platform

// Windows that stay on top of the person's own, on every kind of desktop. X11 window managers
// take the window manager hints (above, sticky, not focused, never focusable, a position).
// A Wayland compositor decides all of that itself, so a window there cannot ask for any of it:
// where the compositor offers the wlr layer shell (sway and the other wlroots compositors,
// KDE), the window becomes a surface of its overlay layer; where it does not but runs X
// programs (GNOME with XWayland), the window is shown through XWayland, where the hints hold
// again; elsewhere it is an ordinary window that the compositor places (and may focus).
#pragma once

#include <gtk/gtk.h>

#include <utility>

#include "platform/shell.h"

namespace nivra::platform {

enum class OnTopWay { window, layer, x_display };

// How a window that stays on top is shown on this desktop. Asked on the main thread.
[[nodiscard]] OnTopWay on_top_way();

// The display of the X server that stands in on a Wayland desktop without the layer shell
// (XWayland, named by DISPLAY); none when there is no such server. Opened once.
[[nodiscard]] GdkDisplay* stand_in_display();

// The display's primary monitor, or its first when it names none (Wayland names none).
[[nodiscard]] GdkMonitor* main_monitor(GdkDisplay* display);

// Where a window given at `spec.position` (logical points on the default display's main
// monitor) goes on `display`, in that display's coordinates: a window centred across the
// monitor stays centred on the other one, any other keeps its offsets from the monitor's top
// left corner.
[[nodiscard]] std::pair<int, int> place_on(GdkDisplay* display, const WindowSpec& spec);

// Makes `window` (not yet shown) a surface of the overlay layer, on the output the compositor
// picks: anchored to the top edge at `spec.position`'s height, centred unless the position
// says otherwise, and taking the keys only when clicked (or never, as `spec.takes_keys` says).
// `name` names the surface to the compositor.
void make_layer_surface(GtkWindow* window, const WindowSpec& spec, const char* name);

// True when `x` centres a window `width` wide across a monitor `monitor_width` wide.
[[nodiscard]] bool centred(int x, int width, int monitor_width);

}  // namespace nivra::platform

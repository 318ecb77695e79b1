#include "platform/gtk/on_top.h"

#include <gtk-layer-shell/gtk-layer-shell.h>

#include <cstdlib>
#include <cstring>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace nivra::platform {
namespace {

// The layer shell's library warns on standard error when the compositor lacks the protocol;
// on such a desktop that is no fault, so the one warning is dropped.
void drop_missing_layer_shell(const gchar* domain, GLogLevelFlags level, const gchar* message,
                              gpointer) {
  if (message && std::strstr(message, "Layer Shell")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

bool layer_shell_here() {
  static const bool here = [] {
    const guint handler =
        g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, drop_missing_layer_shell, nullptr);
    const bool supported = gtk_layer_is_supported();
    g_log_remove_handler(nullptr, handler);
    return supported;
  }();
  return here;
}

bool default_is_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

// The width of the default display's main monitor, against which positions are given.
int given_against() {
  GdkRectangle area{};
  if (GdkMonitor* monitor = main_monitor(gdk_display_get_default()))
    gdk_monitor_get_geometry(monitor, &area);
  return area.width;
}

}  // namespace

OnTopWay on_top_way() {
  if (!default_is_wayland()) return OnTopWay::window;
  if (layer_shell_here()) return OnTopWay::layer;
  if (stand_in_display()) return OnTopWay::x_display;
  return OnTopWay::window;
}

GdkDisplay* stand_in_display() {
  static GdkDisplay* const display = []() -> GdkDisplay* {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    GdkDisplay* opened = gdk_display_open(name);
#ifdef GDK_WINDOWING_WAYLAND
    // A name the Wayland backend took is no X server.
    if (opened && GDK_IS_WAYLAND_DISPLAY(opened)) {
      gdk_display_close(opened);
      return nullptr;
    }
#endif
    return opened;
  }();
  return display;
}

GdkMonitor* main_monitor(GdkDisplay* display) {
  if (!display) return nullptr;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

bool centred(int x, int width, int monitor_width) {
  return std::abs(x - (monitor_width - width) / 2) <= 1;
}

std::pair<int, int> place_on(GdkDisplay* display, const WindowSpec& spec) {
  const auto [x, y] = spec.position.value_or(std::pair{0, 0});
  GdkRectangle area{};
  if (GdkMonitor* monitor = main_monitor(display)) gdk_monitor_get_geometry(monitor, &area);
  const int left = centred(x, spec.width, given_against()) ? (area.width - spec.width) / 2 : x;
  return {area.x + left, area.y + y};
}

void make_layer_surface(GtkWindow* window, const WindowSpec& spec, const char* name) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, name);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  // The compositor picks the output: the one the person works on.
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  if (spec.position) {
    const auto [x, y] = *spec.position;
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, y);
    if (!centred(x, spec.width, given_against())) {
      gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
      gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, x);
    }
  }
  gtk_layer_set_keyboard_mode(window, spec.takes_keys ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                      : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

}  // namespace nivra::platform

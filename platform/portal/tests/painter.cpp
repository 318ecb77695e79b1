// A Wayland client for the portal tests: a full-screen window of one colour. Each line on its
// standard input ("RRGGBB") paints it anew; it quits when its input closes. It prints "shown"
// once its window is mapped, "size W H" whenever its size changes (in its own coordinates),
// then what reaches it: "press BUTTON X Y", "release BUTTON X Y", "key CODE", "keyup CODE"
// (evdev codes), "scroll up|down|left|right" (a wheel's click, where the desktop tells one),
// and "scrolled X Y": the distance scrolled so far, in GTK's smooth scrolling units (as far as a
// scrolled window moves), right and down positive.
#include <gtk/gtk.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

double g_rgb[3] = {0, 0, 0};

void set_colour(const char* hex) {
  const unsigned long v = std::strtoul(hex, nullptr, 16);
  g_rgb[0] = double((v >> 16) & 0xff) / 255.0;
  g_rgb[1] = double((v >> 8) & 0xff) / 255.0;
  g_rgb[2] = double(v & 0xff) / 255.0;
}

gboolean draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, g_rgb[0], g_rgb[1], g_rgb[2]);
  cairo_paint(cr);
  return TRUE;
}

gboolean on_line(GIOChannel* channel, GIOCondition, gpointer window) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  set_colour(line);
  g_free(line);
  gtk_widget_queue_draw(GTK_WIDGET(window));
  return TRUE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("shown\n");
  std::fflush(stdout);
  return FALSE;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

void on_size(GtkWidget*, GdkRectangle* area, gpointer) {
  static int width = -1, height = -1;
  if (area->width == width && area->height == height) return;
  width = area->width;
  height = area->height;
  say("size %d %d", width, height);
}

gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer) {
  say("%s %u %d %d", e->type == GDK_BUTTON_PRESS ? "press" : "release", e->button, int(e->x),
      int(e->y));
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  say("%s %u", e->type == GDK_KEY_PRESS ? "key" : "keyup", e->hardware_keycode - 8u);
  return FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer) {
  const char* names[] = {"up", "down", "left", "right"};
  if (e->direction <= GDK_SCROLL_RIGHT) say("scroll %s", names[e->direction]);
  static double x = 0, y = 0;
  if (e->direction == GDK_SCROLL_SMOOTH && (e->delta_x != 0 || e->delta_y != 0)) {
    x += e->delta_x;
    y += e->delta_y;
    say("scrolled %g %g", x, y);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  set_colour(argc > 1 ? argv[1] : "000000");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(draw), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_SCROLL_MASK |
                                    GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(window, "size-allocate", G_CALLBACK(on_size), nullptr);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "button-release-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_line, window);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

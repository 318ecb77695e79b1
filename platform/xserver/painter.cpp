#include "platform/xserver/painter.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <utility>

namespace nivra::platform::xserver {

Painter::Painter(std::string display, std::vector<Area> areas, std::chrono::milliseconds interval) {
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy) return;
  ok_ = true;
  thread_ = std::thread([this, dpy, areas = std::move(areas), interval] {
    const Window root = DefaultRootWindow(dpy);
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;  // over the windows on top of the root
    GC gc = XCreateGC(dpy, root, GCSubwindowMode, &values);
    uint32_t colour = 0x204080;
    auto next = std::chrono::steady_clock::now();
    while (!done_.load()) {
      colour = (colour * 1103515245u + 12345u) & 0xffffffu;
      XSetForeground(dpy, gc, colour);
      for (const auto& a : areas)
        XFillRectangle(dpy, root, gc, a.x, a.y, static_cast<unsigned>(a.width),
                       static_cast<unsigned>(a.height));
      XSync(dpy, False);
      frames_.fetch_add(1);
      next += interval;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  });
}

Painter::~Painter() {
  done_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace nivra::platform::xserver

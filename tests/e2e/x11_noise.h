// A window above all others on an X server that shows fresh noise each time it is painted.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "tests/e2e/noise.h"

// clang-format off
#include <X11/Xlib.h>  // last: its macros clash with names above
#include <X11/Xutil.h>
// clang-format on

namespace nivra::e2e {

class NoiseWindow {
 public:
  // The window at `x`,`y`, `w`x`h`, on `dpy` (which must outlive it), its noise going on from
  // `seed`.
  NoiseWindow(Display* dpy, int x, int y, int w, int h, uint32_t seed)
      : dpy_(dpy), w_(w), h_(h), seed_(seed) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                         static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect, &a);
    XMapRaised(dpy_, win_);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4));
    img_ = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)),
                        static_cast<unsigned>(DefaultDepth(dpy_, DefaultScreen(dpy_))), ZPixmap, 0,
                        data, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  }
  ~NoiseWindow() {
    XDestroyImage(img_);  // frees the pixels too
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  NoiseWindow(const NoiseWindow&) = delete;
  NoiseWindow& operator=(const NoiseWindow&) = delete;

  // Fresh noise over the whole window; returns once the X server has drawn it.
  void paint() {
    fill_noise(reinterpret_cast<uint32_t*>(img_->data), static_cast<size_t>(w_) * h_, seed_);
    XPutImage(dpy_, win_, gc_, img_, 0, 0, 0, 0, static_cast<unsigned>(w_),
              static_cast<unsigned>(h_));
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  int w_, h_;
  uint32_t seed_;
  Window win_ = 0;
  GC gc_ = nullptr;
  XImage* img_ = nullptr;
};

}  // namespace nivra::e2e

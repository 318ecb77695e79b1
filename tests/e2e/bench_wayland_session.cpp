// The session engine's figures on a Wayland desktop, the same ones bench_session gives on X11
// so that the two can be read side by side: a private headless sway at 1920x1080 (pixman
// renderer, no GPU), the Wayland backends chosen as on any Wayland session, and the browser
// viewer over loopback.
//   busy screen (fresh noise every frame, 30 times a second, by a child process): frames per
//     second decoded by the viewer, host CPU and CPU per frame, and the compositor's CPU;
//   still screen for 20 s: host and compositor CPU and bits per second received;
//   a 400x300 region changing: host and compositor CPU;
//   a square that turns bright and dark, to the same pixel in the viewer's decoded picture.
// CPU is given in cores (CPU seconds per second).
//
// Run: bench_wayland_session (the viewer's npm packages must be installed in tests/e2e).
// Internally it runs itself with --paint=full|region as the program that changes the screen.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/protocols/xdg-shell.h"
#include "platform/wlserver/sway.h"
#include "tests/e2e/bench_common.h"
#include "tests/e2e/noise.h"

namespace {

using namespace std::chrono_literals;
using namespace nivra::e2e::bench;
using nivra::e2e::fill_noise;

constexpr int kW = 1920, kH = 1080;

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_wayland_session: %s\n", what.c_str());
  return 1;
}

// A window that fills the output (sway tiles the only window over it), drawn from shared
// memory with two buffers taken in turn.
class Window {
 public:
  Window() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener registry_listener = {&Window::global, &Window::removed};
    wl_registry_add_listener(registry_, &registry_listener, this);
    wl_display_roundtrip(display_);
    if (!compositor_ || !shm_ || !wm_base_) return;
    static const xdg_wm_base_listener wm_listener = {&Window::ping};
    xdg_wm_base_add_listener(wm_base_, &wm_listener, nullptr);
    surface_ = wl_compositor_create_surface(compositor_);
    xdg_surface_ = xdg_wm_base_get_xdg_surface(wm_base_, surface_);
    static const xdg_surface_listener surface_listener = {&Window::configure};
    xdg_surface_add_listener(xdg_surface_, &surface_listener, this);
    toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
    static const xdg_toplevel_listener toplevel_listener = {&Window::toplevel_configure,
                                                            &Window::closed, nullptr, nullptr};
    xdg_toplevel_add_listener(toplevel_, &toplevel_listener, this);
    xdg_toplevel_set_app_id(toplevel_, "bench-painter");
    wl_surface_commit(surface_);
    while (!configured_ && wl_display_dispatch(display_) >= 0) {
    }
    // sway leaves the size to the client until the window is mapped, then tiles it over the
    // output: the output's size from the start.
    if (width_ <= 0 || height_ <= 0) {
      width_ = kW;
      height_ = kH;
    }
    for (auto& b : buffers_) {
      if (!make_buffer(b)) return;
    }
    ok_ = true;
  }
  ~Window() {
    for (auto& b : buffers_) {
      if (b.buffer) wl_buffer_destroy(b.buffer);
      if (b.pixels) munmap(b.pixels, b.size);
    }
    if (toplevel_) xdg_toplevel_destroy(toplevel_);
    if (xdg_surface_) xdg_surface_destroy(xdg_surface_);
    if (surface_) wl_surface_destroy(surface_);
    if (display_) {
      wl_display_roundtrip(display_);
      wl_display_disconnect(display_);
    }
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }

  // Draws the whole picture into a free buffer and shows it, telling the compositor that
  // only the rectangle changed; returns once the compositor has the request.
  void show(const std::function<void(uint32_t*, int, int)>& draw, int x, int y, int w, int h) {
    Buffer* free = nullptr;
    while (!free) {
      for (auto& b : buffers_) {
        if (!b.busy) free = &b;
      }
      if (!free && wl_display_dispatch(display_) < 0) return;
    }
    draw(free->pixels, width_, height_);
    free->busy = true;
    wl_surface_attach(surface_, free->buffer, 0, 0);
    wl_surface_damage_buffer(surface_, x, y, w, h);
    wl_surface_commit(surface_);
    wl_display_flush(display_);
    wl_display_dispatch_pending(display_);
  }

 private:
  struct Buffer {
    wl_buffer* buffer = nullptr;
    uint32_t* pixels = nullptr;
    size_t size = 0;
    bool busy = false;
  };

  bool make_buffer(Buffer& b) {
    const int stride = width_ * 4;
    b.size = static_cast<size_t>(stride) * height_;
    const int fd = memfd_create("bench-painter", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(b.size)) != 0) return false;
    void* map = mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return false;
    }
    b.pixels = static_cast<uint32_t*>(map);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<int32_t>(b.size));
    b.buffer = wl_shm_pool_create_buffer(pool, 0, width_, height_, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    static const wl_buffer_listener listener = {&Window::released};
    wl_buffer_add_listener(b.buffer, &listener, &b);
    return true;
  }

  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<Window*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
      self->compositor_ = static_cast<wl_compositor*>(
          wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
      self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
      self->wm_base_ =
          static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    }
  }
  static void removed(void*, wl_registry*, uint32_t) {}
  static void ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
  static void configure(void* data, xdg_surface* surface, uint32_t serial) {
    xdg_surface_ack_configure(surface, serial);
    static_cast<Window*>(data)->configured_ = true;
  }
  static void toplevel_configure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
    auto* self = static_cast<Window*>(data);
    if (w > 0 && h > 0 && !self->ok_) {
      self->width_ = w;
      self->height_ = h;
    }
  }
  static void closed(void*, xdg_toplevel*) {}
  static void released(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wm_base_ = nullptr;
  wl_surface* surface_ = nullptr;
  xdg_surface* xdg_surface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  bool configured_ = false;
  bool ok_ = false;
  int width_ = 0;
  int height_ = 0;
  Buffer buffers_[2];
};

// The painter: fresh noise (over the whole window, or a 400x300 region of it on black) 30
// times a second until its standard input closes.
int paint(bool full) {
  Window window;
  if (!window.ok()) return 1;
  const int rw = full ? window.width() : 400, rh = full ? window.height() : 300;
  const int rx = full ? 0 : 200, ry = full ? 0 : 200;
  uint32_t seed = 1;
  return paint_until_stdin_closes([&] {
    window.show(
        [&](uint32_t* px, int w, int h) {
          if (!full) std::fill(px, px + static_cast<size_t>(w) * h, 0u);
          for (int y = ry; y < ry + rh && y < h; ++y)
            fill_noise(px + static_cast<size_t>(y) * w + rx,
                       static_cast<size_t>(std::max(0, std::min(rw, w - rx))), seed);
        },
        rx, ry, rw, rh);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--paint=full") return paint(true);
  if (argc > 1 && std::string(argv[1]) == "--paint=region") return paint(false);
  std::signal(SIGPIPE, SIG_IGN);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  nivra::platform::wlserver::SwayOptions options;
  options.width = kW;
  options.height = kH;
  options.config = {"default_border none"};
  nivra::platform::wlserver::Sway sway(options);
  if (!sway.error().empty()) return fail("sway: " + sway.error());
  const pid_t compositor = sway.sway_pid();
  Viewer viewer;
  if (auto e = viewer.connect(); !e.empty()) return fail(e);
  std::printf("bench_wayland_session: %dx%d headless sway (pixman), browser viewer over loopback\n",
              kW, kH);

  Engine engine(viewer);
  std::this_thread::sleep_for(3s);

  // 1. Busy screen.
  {
    Child painter({self, "--paint=full"}, true);
    std::this_thread::sleep_for(3s);
    double f0 = viewer.stats().value("framesDecoded", 0.0);
    auto t0 = Clock::now();
    Cpu busy = measure(compositor, 10s);
    double fps = (viewer.stats().value("framesDecoded", 0.0) - f0) / secs(Clock::now() - t0);
    std::printf(
        "busy screen: %.1f frames/s decoded by the viewer%s; host %.3f cores (%.2f ms per "
        "frame), compositor %.3f cores\n",
        fps, fps >= 28.5 ? "" : " (does not hold 30)", busy.host,
        fps > 0 ? busy.host / fps * 1000 : 0.0, busy.server);
  }
  std::this_thread::sleep_for(2s);

  // 2. Still screen, then one region changing.
  still_screen(viewer, compositor, "compositor");
  region_changing(self, compositor, "compositor", 3s);
  std::this_thread::sleep_for(2s);

  // 3. A square that turns bright and dark, to the same pixel in the viewer's decoded picture.
  {
    viewer.process.send({{"type", "watch-pixel"}, {"x", 132}, {"y", 132}});
    Window window;
    if (!window.ok() || !viewer.process.next_of("watching", 10s)) {
      std::printf("change on screen to decoded pixel: not measured\n");
    } else {
      auto square = [](bool bright) {
        return [bright](uint32_t* px, int w, int h) {
          std::fill(px, px + static_cast<size_t>(w) * h, 0u);
          for (int y = 100; y < 164; ++y) {
            std::fill(px + static_cast<size_t>(y) * w + 100, px + static_cast<size_t>(y) * w + 164,
                      bright ? 0xffffffu : 0u);
          }
        };
      };
      window.show(square(false), 0, 0, window.width(), window.height());
      std::this_thread::sleep_for(1s);
      auto ms = change_to_pixel(
          viewer.process, [&](bool bright) { window.show(square(bright), 100, 100, 64, 64); });
      print_latency("change on screen to decoded pixel", ms, "changes");
    }
  }

  engine.stop();
  viewer.close_channel();
  return 0;
}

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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/protocols/xdg-shell.h"
#include "platform/wlserver/sway.h"
#include "remote-host/lib.h"
#include "remote/peer.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "tests/e2e/viewer_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_wayland_session: %s\n", what.c_str());
  return 1;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpu_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of a process, from /proc.
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  std::string x;
  while (rest >> x) f.push_back(x);
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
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
  std::atomic<bool> done{false};
  std::thread watch([&] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    done = true;
  });
  uint32_t seed = 1;
  auto next = Clock::now();
  while (!done) {
    window.show(
        [&](uint32_t* px, int w, int h) {
          if (!full) std::fill(px, px + static_cast<size_t>(w) * h, 0u);
          for (int y = ry; y < ry + rh && y < h; ++y) {
            for (int x = rx; x < rx + rw && x < w; ++x) {
              seed = seed * 1664525u + 1013904223u;
              px[static_cast<size_t>(y) * w + x] = seed >> 8;
            }
          }
        },
        rx, ry, rw, rh);
    next += 33ms;
    std::this_thread::sleep_until(next);
  }
  watch.join();
  return 0;
}

// A child process that reads a pipe which stop() closes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) ::close(fds[0]);
    pipe_ = fds[1];
  }
  ~Child() {
    if (pipe_ >= 0) ::close(pipe_);
    if (pid_ > 0) {
      int status = 0;
      auto end = Clock::now() + 5s;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

struct Viewer {
  nivra::e2e::ViewerProcess process;
  std::shared_ptr<nivra::remote::Channel> channel;
  std::shared_ptr<nivra::remote::VideoOut> video;

  std::string connect() {
    std::string e = process.start({"--video=h264"});
    if (!e.empty()) return e;
    auto offer = process.next_of("offer", 30s);
    if (!offer) return "the viewer made no offer";
    nivra::remote::PeerOptions options;
    options.bind = {"0.0.0.0:0"};
    options.timeout = 15s;
    auto answered = nivra::rt::spawn([&] {
                      return nivra::remote::answer_offer(options, (*offer)["offer"].dump());
                    }).join();
    if (!answered || !*answered) return "no answer";
    process.send({{"type", "answer"}, {"answer", json::parse((*answered)->answer)}});
    video = (*answered)->video;
    auto ch = nivra::rt::spawn([p = std::move((*answered)->peer)]() mutable {
                return nivra::remote::PendingPeer::connect(std::move(p));
              }).join();
    if (!ch || !*ch) return "no channel";
    channel = **ch;
    if (!process.next_of("open", 20s)) return "the channel did not open";
    return {};
  }
  json stats() {
    process.send({{"type", "stats"}});
    auto s = process.next_of("stats", 10s);
    return s ? *s : json::object();
  }
};

struct Cpu {
  double host = 0, compositor = 0;
};
Cpu measure(pid_t compositor, Clock::duration d) {
  double h0 = cpu_self(), c0 = cpu_of(compositor);
  auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + d);
  double t = secs(Clock::now() - t0);
  return {(cpu_self() - h0) / t, (cpu_of(compositor) - c0) / t};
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

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto session = nivra::remote_host::Session::new_([](nivra::remote_host::HostEvent) {});
  auto loop = nivra::rt::spawn(
      [&] { return nivra::remote_host::run(session, viewer.channel, viewer.video, stop, true); });
  std::this_thread::sleep_for(3s);

  // 1. Busy screen.
  {
    Child painter({self, "--paint=full"});
    std::this_thread::sleep_for(3s);
    double f0 = viewer.stats().value("framesDecoded", 0.0);
    auto t0 = Clock::now();
    Cpu busy = measure(compositor, 10s);
    double fps = (viewer.stats().value("framesDecoded", 0.0) - f0) / secs(Clock::now() - t0);
    std::printf(
        "busy screen: %.1f frames/s decoded by the viewer%s; host %.3f cores (%.2f ms per "
        "frame), compositor %.3f cores\n",
        fps, fps >= 28.5 ? "" : " (does not hold 30)", busy.host,
        fps > 0 ? busy.host / fps * 1000 : 0.0, busy.compositor);
  }
  std::this_thread::sleep_for(2s);

  // 2. Still screen, then one region changing.
  {
    double b0 = viewer.stats().value("bytesReceived", 0.0);
    auto t0 = Clock::now();
    Cpu still = measure(compositor, 20s);
    double bits = (viewer.stats().value("bytesReceived", 0.0) - b0) * 8 / secs(Clock::now() - t0);
    std::printf("still screen 20 s: host %.3f cores, compositor %.3f cores, %.0f bit/s received\n",
                still.host, still.compositor, bits);
  }
  {
    Child painter({self, "--paint=region"});
    std::this_thread::sleep_for(3s);
    Cpu region = measure(compositor, 10s);
    std::printf("400x300 region changing: host %.3f cores, compositor %.3f cores\n", region.host,
                region.compositor);
  }
  std::this_thread::sleep_for(2s);

  // 3. A square that turns bright and dark, to the same pixel in the viewer's decoded picture
  //    (both clocks are this computer's wall clock).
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
      std::vector<double> ms;
      bool bright = false;
      for (int i = 0; i < 40; ++i) {
        bright = !bright;
        window.show(square(bright), 100, 100, 64, 64);
        double changed = std::chrono::duration<double, std::milli>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        auto seen = viewer.process.next_of("pixel", 2s);
        if (seen && (*seen)["bright"] == bright)
          ms.push_back((*seen)["at"].get<double>() - changed);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + (i * 37) % 150));
      }
      std::printf("change on screen to decoded pixel: p50 %.1f ms, p99 %.1f ms (%zu changes)\n",
                  percentile(ms, 0.5), percentile(ms, 0.99), ms.size());
    }
  }

  stop->store(true);
  (void)loop.join();
  auto c = viewer.channel;
  (void)nivra::rt::spawn([c] { c->close(); }).join();
  return 0;
}

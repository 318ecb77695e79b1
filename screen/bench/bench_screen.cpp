// bench_screen: the screen pipeline (damage-driven XShm capture, NV12 conversion, x264) on a
// private 1920x1080 Xvfb at 30 frames per second, beside GStreamer's
//   ximagesrc use-damage=true ! videoconvert ! x264enc tune=zerolatency speed-preset=superfast
//   bitrate=4000 key-int-max=60
// on the same display, both at 4 Mbit/s with a key frame at least every 60 frames.
//
//   bench_screen [seconds]        (default 10 per measurement)
//
// Three loads, each drawn by a separate process so that its cost is not counted:
//   busy    changing content over the whole screen every frame;
//   region  one 400x300 region changing every frame, the rest still (a desktop-like load);
//   still   nothing changes.
// For each, both pipelines run alone; their CPU time (and the X server's) is counted over the
// same steady window, after a warm-up, and never includes start-up or shutdown. Printed per
// load: frames per second, CPU seconds per second (process and X server), bits per second of
// our output, per-frame stage times (p50, p99) and the ratios ours / GStreamer.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xserver/xvfb.h"
#include "screen/capture.h"
#include "screen/encoder.h"

#include <X11/Xlib.h>  // last: its macros clash with names above

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUpSeconds = 2;
constexpr uint32_t kBitRate = 4'000'000;

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// User + system CPU seconds of a process so far, from /proc.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

enum class Load { busy, region, still };
const char* name(Load load) {
  switch (load) {
    case Load::busy: return "busy screen (whole screen changes every frame)";
    case Load::region: return "desktop-like (one 400x300 region changes every frame)";
    case Load::still: return "still screen (nothing changes)";
  }
  return "";
}

// Draws the load 30 times a second until killed; a still load draws one picture and waits.
pid_t start_painter(const std::string& display, Load load) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) _exit(1);
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  Window w = XCreateWindow(d, root, 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  std::mt19937 rng(1);
  const int nw = load == Load::region ? 400 : 480, nh = load == Load::region ? 300 : 270;
  char* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(nw) * nh * 4));
  XImage* noise = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data, nw, nh, 32, 0);
  // A desktop: light background, bands like lines of text, a few boxes.
  auto desktop = [&](int frame) {
    XSetForeground(d, gc, 0xf0f0f0);
    XFillRectangle(d, w, gc, 0, 0, 1920, 1080);
    for (int row = 0; row < 40; ++row) {
      XSetForeground(d, gc, (row * 0x050a0f + static_cast<unsigned>(frame) * 0x010203) & 0xffffff);
      int y = (row * 27 + frame * 4) % 1080;
      XFillRectangle(d, w, gc, 40 + (row * 37) % 200, y, 900 + (row * 53) % 700, 12);
    }
  };
  desktop(0);
  XSync(d, False);
  for (int frame = 1;; ++frame) {
    auto next = Clock::now() + std::chrono::microseconds(33'333);
    if (load == Load::still) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (load == Load::busy) {
      desktop(frame);
      for (int box = 0; box < 12; ++box) {
        XSetForeground(d, gc, rng() & 0xffffff);
        XFillRectangle(d, w, gc, static_cast<int>(rng() % 1800), static_cast<int>(rng() % 1000), 120, 80);
      }
    }
    for (int i = 0; i < nw * nh; ++i) reinterpret_cast<uint32_t*>(data)[i] = rng() & 0xffffff;
    XPutImage(d, w, gc, noise, 0, 0, load == Load::region ? 760 : 1400, load == Load::region ? 390 : 760, nw, nh);
    XSync(d, False);
    std::this_thread::sleep_until(next);
  }
}

struct Figures {
  double fps = 0;
  double cpu = 0;     // CPU seconds per second, the pipeline's process
  double server = 0;  // CPU seconds per second, the X server
  double bits = 0;    // bits per second of output (ours only)
};

Figures run_ours(int seconds, pid_t server) {
  using namespace nivra::screen;
  std::mutex mutex;
  std::vector<double> grab_ms, convert_ms, encode_ms;
  std::map<int64_t, Clock::time_point> submitted;  // by presentation time in microseconds
  std::atomic<int> encoded{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> counting{false};

  auto slot_mutex = std::make_shared<std::mutex>();
  auto encoder = std::make_shared<std::optional<Encoder>>();
  auto want = std::make_shared<std::atomic<bool>>(false);
  auto started = capture::start(
      std::nullopt, 1920, 1080, 30,
      [&, slot_mutex, encoder, want](nivra::platform::PixelBufferRef picture,
                                     const nivra::platform::MediaTime& pts) {
        std::lock_guard lock(*slot_mutex);
        if (!*encoder) return;
        if (counting) {
          std::lock_guard m(mutex);
          grab_ms.push_back(static_cast<double>(picture->timing.grab_ns) / 1e6);
          convert_ms.push_back(static_cast<double>(picture->timing.convert_ns) / 1e6);
          submitted[encoder::pts_us(pts)] = Clock::now();
        }
        (void)(*encoder)->encode(std::move(picture), pts, want->exchange(false));
      },
      want);
  if (!started) {
    std::fprintf(stderr, "capture: %s\n", started.error().c_str());
    std::exit(1);
  }
  auto made = Encoder::create(static_cast<uint32_t>(started->width), static_cast<uint32_t>(started->height),
                              30, kBitRate, [&](EncodedFrame f) {
                                if (!counting) return;
                                auto now = Clock::now();
                                bytes += static_cast<int64_t>(f.annexb.size());
                                ++encoded;
                                std::lock_guard m(mutex);
                                auto it = submitted.find(f.pts_us);
                                if (it == submitted.end()) return;
                                encode_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
                                submitted.erase(it);
                              });
  if (!made) {
    std::fprintf(stderr, "encoder: %s\n", made.error().c_str());
    std::exit(1);
  }
  {
    std::lock_guard lock(*slot_mutex);
    encoder->emplace(std::move(made).value());
  }
  want->store(true);
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  const double cpu0 = self_cpu(), server0 = process_cpu(server);
  const auto t0 = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  counting = false;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f{encoded.load() / wall, (self_cpu() - cpu0) / wall, (process_cpu(server) - server0) / wall,
            static_cast<double>(bytes.load()) * 8 / wall};
  { capture::Capture stop = std::move(started).value(); }
  {
    std::lock_guard lock(*slot_mutex);
    encoder->reset();
  }
  std::lock_guard m(mutex);
  std::printf("  ours: capture (XShm grab of the changes)  p50 %6.2f ms   p99 %6.2f ms\n",
              percentile(grab_ms, 0.5), percentile(grab_ms, 0.99));
  std::printf("  ours: cursor, conversion, copy            p50 %6.2f ms   p99 %6.2f ms\n",
              percentile(convert_ms, 0.5), percentile(convert_ms, 0.99));
  std::printf("  ours: encode (submit to output)           p50 %6.2f ms   p99 %6.2f ms\n",
              percentile(encode_ms, 0.5), percentile(encode_ms, 0.99));
  return f;
}

// Runs one gst-launch pipeline; its CPU (and the X server's) is counted over `seconds` after
// the warm-up, before it is stopped. The frame rate comes from fpsdisplaysink's last report.
Figures run_gstreamer(const std::string& pipeline, int seconds, pid_t server) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/bin/sh", "sh", "-c", ("exec gst-launch-1.0 -e -v " + pipeline + " 2>/dev/null").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  std::mutex text_mutex;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
      std::lock_guard lock(text_mutex);
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  const double cpu0 = process_cpu(pid), server0 = process_cpu(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f;
  f.cpu = (process_cpu(pid) - cpu0) / wall;
  f.server = (process_cpu(server) - server0) / wall;
  {
    std::lock_guard lock(text_mutex);
    auto at = text.rfind("current: ");
    if (at != std::string::npos) f.fps = std::atof(text.c_str() + at + 9);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  reader.join();
  close(out[0]);
  return f;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  nivra::platform::xserver::Xvfb server(1920, 1080, {});
  if (!server.error().empty()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const std::string reference =
      "ximagesrc display-name=" + server.display() +
      " use-damage=true show-pointer=true ! video/x-raw,framerate=30/1 ! videoconvert ! "
      "x264enc tune=zerolatency speed-preset=superfast bitrate=4000 key-int-max=60 ! "
      "fpsdisplaysink video-sink=fakesink text-overlay=false sync=false";
  std::printf("1920x1080 at 30 fps, 4 Mbit/s; %d s measured after %d s of warm-up\n\n", seconds,
              kWarmUpSeconds);
  for (Load load : {Load::busy, Load::region, Load::still}) {
    pid_t painter = start_painter(server.display(), load);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("%s\n", name(load));
    Figures ours = run_ours(seconds, server.pid());
    Figures gst = run_gstreamer(reference, seconds, server.pid());
    std::printf("  ours:      %6.2f frames/s  CPU %6.3f s/s  X server %6.3f s/s  output %8.0f bit/s\n",
                ours.fps, ours.cpu, ours.server, ours.bits);
    std::printf("  GStreamer: %6.2f frames/s  CPU %6.3f s/s  X server %6.3f s/s\n", gst.fps, gst.cpu,
                gst.server);
    std::printf("  ratio ours / GStreamer: CPU %.2f, CPU with the X server %.2f\n\n", ratio(ours.cpu, gst.cpu),
                ratio(ours.cpu + ours.server, gst.cpu + gst.server));
    kill(painter, SIGTERM);
    waitpid(painter, nullptr, 0);
  }
  return 0;
}

// bench_screen: the screen pipeline (damage-driven XShm capture, NV12 conversion, x264) on a
// private 1920x1080 Xvfb at 30 frames per second, beside GStreamer's
//   ximagesrc use-damage=D ! video/x-raw,framerate=30/1 ! videoconvert ! video/x-raw,format=NV12
//   ! x264enc tune=zerolatency speed-preset=superfast bitrate=4000 vbv-buf-capacity=1000
//   key-int-max=60 option-string=scenecut=0 ! video/x-h264,profile=main
// on the same display: the encoder settings are ours (4:2:0 as NV12, Main profile, 4 Mbit/s
// with a one-second buffer, a key frame every 60 frames and none for scene cuts). Damage: ours
// reads only the changed parts of the screen, which is a full grab when the whole screen
// changes; ximagesrc's damage tracking costs extra there, so when the whole screen changes the
// reference runs both with (D=true) and without it (D=false), and the cheaper per frame is the
// one compared; otherwise it tracks damage as ours does.
//
//   bench_screen [seconds]        (default 10 per measurement)
//   bench_screen encode           only the first part below
//   bench_screen N latency        up to the change latency (N seconds per measurement)
//   bench_screen N busy|region|still  only that load on the display, ours beside GStreamer
//   bench_screen N 4k             only a busy 3840x2160 screen, ours beside ffmpeg (same
//                                 encoder settings)
//   bench_screen N dots           only a still desktop under two windows of ours whose live
//                                 dots pulse (16 steps per 1.4 s): frames per second and CPU
//                                 with the windows unknown to the capture (every dot change
//                                 sent) and registered as our own (the low rate); then the
//                                 change latency below beside them, the windows on screen
//                                 and away, under the earlier pacing rule and the current one
//
// First, without a display: the encoder alone on 1920x1080 pictures of a desktop in which
// only a 16x16 dot, a few characters or a 400x300 region change from one frame to the next,
// with and without telling the encoder which macroblocks are unchanged: CPU per frame (all of
// the encoder's threads; mean over the frames, periodic key frames included, and median) and
// the ratio with / without (two rounds of each, in turn).
//
// Three loads, each drawn by a separate process so that its cost is not counted:
//   busy    changing content over the whole screen every frame;
//   region  one 400x300 region changing every frame, the rest still (a desktop-like load);
//   still   nothing changes.
// For each, both pipelines run alone; their CPU time (and the X server's) is counted over the
// same steady window, after a warm-up, and never includes start-up or shutdown. Printed per
// load: frames per second, CPU seconds per second (process and X server), bits per second of
// our output, per-frame stage times (p50, p99), the pictures captured and those dropped
// because a newer one came while they waited for the encoder, CPU milliseconds per frame and
// the ratios ours / GStreamer. A side that does not hold 30 frames per second is reported as such,
// and ours is measured again at the reference's rate, so that CPU per frame is compared at equal
// frame rates.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/frame_pacing.h"
#include "platform/common/own_windows.h"
#include "platform/testing/backends.h"
#include "platform/x264/x264.h"
#include "platform/xserver/xvfb.h"
#include "screen/capture.h"
#include "screen/encoder.h"
#include "tests/e2e/bench_measure.h"

// clang-format off
#include <X11/Xlib.h>  // last: its macros clash with names above
#include <X11/Xutil.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUpSeconds = 2;
// The screen of the display measurements: 1920x1080, or 3840x2160 for the 4K run.
int g_width = 1920, g_height = 1080;
constexpr uint32_t kBitRate = 4'000'000;

using nivra::e2e::bench::cpu_of;
using nivra::e2e::bench::cpu_self;

// The sample nearest to fraction `p` of the sorted samples (0 when there are none).
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

enum class Load { busy, region, still };
const char* name(Load load) {
  switch (load) {
    case Load::busy:
      return "busy screen (whole screen changes every frame)";
    case Load::region:
      return "desktop-like (one 400x300 region changes every frame)";
    case Load::still:
      return "still screen (nothing changes)";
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
  const auto sw = static_cast<unsigned>(g_width), sh = static_cast<unsigned>(g_height);
  Window w = XCreateWindow(d, root, 0, 0, sw, sh, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect, &attrs);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  std::mt19937 rng(1);
  const int nw = load == Load::region ? 400 : 480, nh = load == Load::region ? 300 : 270;
  char* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(nw) * nh * 4));
  XImage* noise =
      XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data, nw, nh, 32, 0);
  // A desktop: light background, bands like lines of text, a few boxes.
  auto desktop = [&](int frame) {
    XSetForeground(d, gc, 0xf0f0f0);
    XFillRectangle(d, w, gc, 0, 0, sw, sh);
    for (int row = 0; row < 40; ++row) {
      XSetForeground(d, gc, (row * 0x050a0f + static_cast<unsigned>(frame) * 0x010203) & 0xffffff);
      int y = (row * 27 + frame * 4) % g_height;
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
        XFillRectangle(d, w, gc, static_cast<int>(rng() % 1800), static_cast<int>(rng() % 1000),
                       120, 80);
      }
    }
    for (int i = 0; i < nw * nh; ++i) reinterpret_cast<uint32_t*>(data)[i] = rng() & 0xffffff;
    XPutImage(d, w, gc, noise, 0, 0, load == Load::region ? 760 : 1400,
              load == Load::region ? 390 : 760, nw, nh);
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

Figures run_ours(int seconds, pid_t server, int fps) {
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
      std::nullopt, static_cast<uint64_t>(g_width), static_cast<uint64_t>(g_height), fps,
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
      capture::StartOptions{.repeat_when = want, .with_input = false, .given_up = {}});
  if (!started) {
    std::fprintf(stderr, "capture: %s\n", started.error().c_str());
    std::exit(1);
  }
  auto made = Encoder::create(
      static_cast<uint32_t>(started->width), static_cast<uint32_t>(started->height),
      static_cast<uint32_t>(fps), kBitRate, [&](EncodedFrame f) {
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
  const double cpu0 = cpu_self(), server0 = cpu_of(server);
  const auto t0 = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  counting = false;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t dropped = 0;
  {
    std::lock_guard lock(*slot_mutex);
    dropped = (*encoder)->dropped();
  }
  Figures f{encoded.load() / wall, (cpu_self() - cpu0) / wall, (cpu_of(server) - server0) / wall,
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
  std::printf(
      "  ours: %zu pictures captured while measured; %llu dropped waiting for the encoder in all\n",
      grab_ms.size(), static_cast<unsigned long long>(dropped));
  return f;
}

// Runs one gst-launch pipeline; its CPU (and the X server's) is counted over `seconds` after
// the warm-up, before it is stopped. The frame rate comes from fpsdisplaysink's count of
// frames, reported every 100 ms, at both ends of the window.
Figures run_reference(const std::string& command, const std::string& counter, int seconds,
                      pid_t server) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/bin/sh", "sh", "-c", ("exec " + command + " 2>/dev/null").c_str(),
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
  auto rendered = [&] {
    std::lock_guard lock(text_mutex);
    auto at = text.rfind(counter);
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + counter.size());
  };
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  const double cpu0 = cpu_of(pid), server0 = cpu_of(server), frames0 = rendered();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f;
  f.cpu = (cpu_of(pid) - cpu0) / wall;
  f.server = (cpu_of(server) - server0) / wall;
  f.fps = (rendered() - frames0) / wall;
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  reader.join();
  close(out[0]);
  return f;
}

Figures run_gstreamer(const std::string& pipeline, int seconds, pid_t server) {
  return run_reference("gst-launch-1.0 -e -v " + pipeline, "rendered: ", seconds, server);
}

// ffmpeg's x11grab and libx264 with our encoder settings, its frames from its progress
// report (every 100 ms).
Figures run_ffmpeg(const std::string& display, int fps, int seconds, pid_t server) {
  const std::string command =
      "ffmpeg -loglevel fatal -nostats -progress pipe:1 -stats_period 0.1 -f x11grab "
      "-framerate " +
      std::to_string(fps) + " -video_size " + std::to_string(g_width) + "x" +
      std::to_string(g_height) + " -i " + display +
      " -pix_fmt nv12 -c:v libx264 -preset superfast -tune zerolatency -profile:v main -b:v " +
      std::to_string(kBitRate / 1000) + "k -maxrate " + std::to_string(kBitRate / 1000) +
      "k -bufsize " + std::to_string(kBitRate / 1000) +
      "k -g 60 -sc_threshold 0 -f null - </dev/null";
  return run_reference(command, "frame=", seconds, server);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

constexpr int kFps = 30;
// A pipeline holds the frame rate when it delivers at least 95% of it.
bool holds(double fps, int target) { return fps >= 0.95 * target; }
// CPU milliseconds per frame (the pipeline's process), 0 without frames.
double cpu_per_frame(const Figures& f) { return f.fps > 0 ? f.cpu / f.fps * 1000 : 0.0; }

std::string gstreamer_reference(const std::string& display, int fps, bool damage) {
  return "ximagesrc display-name=" + display + " use-damage=" + (damage ? "true" : "false") +
         " show-pointer=true ! video/x-raw,framerate=" + std::to_string(fps) +
         "/1 ! videoconvert ! video/x-raw,format=NV12 ! x264enc tune=zerolatency "
         "speed-preset=superfast bitrate=" +
         std::to_string(kBitRate / 1000) +
         " vbv-buf-capacity=1000 key-int-max=" + std::to_string(2 * fps) +
         " option-string=scenecut=0 ! video/x-h264,profile=main ! "
         "fpsdisplaysink video-sink=fakesink text-overlay=false sync=false fps-update-interval=100";
}

// `target` 0: no frame rate is expected (ours on a still screen sends nothing).
void print_side(const char* who, const Figures& f, int target, bool bits) {
  std::printf("  %-22s %6.2f frames/s%s  CPU %6.3f s/s  %6.2f ms/frame  X server %6.3f s/s", who,
              f.fps, target == 0 || holds(f.fps, target) ? "" : " (does not hold its rate)", f.cpu,
              cpu_per_frame(f), f.server);
  if (bits) std::printf("  output %8.0f bit/s", f.bits);
  std::printf("\n");
}

// --- the encoder alone: unchanged macroblocks -----------------------------------------------

constexpr int kW = 1920, kH = 1080;

// A desktop in NV12: a light background, lines of glyph-like marks, a few coloured boxes.
std::shared_ptr<nivra::platform::PixelBuffer> desktop_picture() {
  auto p = std::make_shared<nivra::platform::PixelBuffer>(kW, kH);
  std::mt19937 rng(7);
  uint8_t* y = p->plane(0);
  std::fill(y, y + kW * kH, uint8_t{232});
  for (int line = 0; line * 18 + 30 < kH; ++line) {
    const int top = line * 18 + 20, chars = 40 + static_cast<int>(rng() % 150);
    for (int c = 0; c < chars; ++c) {
      const uint32_t bits = rng();
      for (int gy = 0; gy < 12; ++gy) {
        for (int gx = 0; gx < 7; ++gx) {
          if ((bits >> ((gy / 3) * 7 + gx)) & 1) y[(top + gy) * kW + 20 + c * 9 + gx] = 30;
        }
      }
    }
  }
  uint8_t* uv = p->plane(1);
  std::fill(uv, uv + kW * kH / 2, uint8_t{128});
  for (int box = 0; box < 6; ++box) {
    const int bx = static_cast<int>(rng() % 1500) / 2, by = static_cast<int>(rng() % 450);
    for (int cy = by; cy < by + 60; ++cy) {
      for (int cx = bx; cx < bx + 100; ++cx) {
        uv[cy * kW + cx * 2] = 90;
        uv[cy * kW + cx * 2 + 1] = 170;
      }
    }
  }
  return p;
}

enum class Change { dot, characters, region };

// The desktop with the change drawn in its `step`th form.
std::shared_ptr<nivra::platform::PixelBuffer> changed_picture(
    const nivra::platform::PixelBuffer& base, Change change, int step) {
  auto p = std::make_shared<nivra::platform::PixelBuffer>(base);
  uint8_t* y = p->plane(0);
  std::mt19937 rng(static_cast<uint32_t>(step) + 100);
  switch (change) {
    case Change::dot:  // a pulsing 16x16 dot, not aligned to macroblocks
      for (int dy = 0; dy < 16; ++dy) {
        for (int dx = 0; dx < 16; ++dx)
          y[(507 + dy) * kW + 1003 + dx] = static_cast<uint8_t>(60 + (step % 8) * 20);
      }
      break;
    case Change::characters:  // four characters of a clock
      for (int c = 0; c < 4; ++c) {
        const uint32_t bits = rng();
        for (int gy = 0; gy < 12; ++gy) {
          for (int gx = 0; gx < 7; ++gx) {
            y[(403 + gy) * kW + 1611 + c * 9 + gx] = ((bits >> ((gy / 3) * 7 + gx)) & 1) ? 30 : 232;
          }
        }
      }
      break;
    case Change::region:  // a 400x300 video
      for (int ry = 0; ry < 300; ++ry) {
        for (int rx = 0; rx < 400; ++rx)
          y[(390 + ry) * kW + 760 + rx] = static_cast<uint8_t>(rng());
      }
      break;
  }
  return p;
}

struct EncodeFigures {
  double mean_ms = 0;  // CPU per frame, mean
  double p50_ms = 0;   // CPU per frame, median
  double bytes = 0;    // output per frame, mean
};

// Encodes `frames` changed pictures one at a time after 30 still ones, through the screen's
// encoder with our settings, and measures the process CPU around each frame.
EncodeFigures encode_changes(bool skip_unchanged, Change change, int frames) {
  using namespace nivra;
  platform::use_video_compression_for_testing(
      platform::x264::make_video_compression_with({skip_unchanged}));
  std::mutex mutex;
  std::condition_variable done;
  int delivered = 0;
  int64_t bytes = 0;
  auto made = screen::Encoder::create(kW, kH, 30, kBitRate, [&](screen::EncodedFrame f) {
    std::lock_guard lock(mutex);
    ++delivered;
    bytes += static_cast<int64_t>(f.annexb.size());
    done.notify_all();
  });
  if (!made) {
    std::fprintf(stderr, "encoder: %s\n", made.error().c_str());
    std::exit(1);
  }
  screen::Encoder encoder = std::move(made).value();
  const auto base = desktop_picture();
  // Pictures made beforehand, so that drawing them is not counted.
  std::vector<std::shared_ptr<platform::PixelBuffer>> pictures;
  for (int i = 0; i < 16; ++i) pictures.push_back(changed_picture(*base, change, i));
  std::vector<double> cpu_ms;
  int64_t measured_bytes = 0;
  for (int i = 0; i < 30 + frames; ++i) {
    const bool measured = i >= 30;
    auto picture = measured ? pictures[static_cast<std::size_t>(i % 16)] : base;
    int64_t before_bytes = 0;
    {
      std::lock_guard lock(mutex);
      before_bytes = bytes;
    }
    const double cpu0 = cpu_self();
    (void)encoder.encode(picture, platform::MediaTime::make(i, 30), i == 0);
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return delivered > i; });
    if (measured) {
      cpu_ms.push_back((cpu_self() - cpu0) * 1000);
      measured_bytes += bytes - before_bytes;
    }
  }
  platform::use_video_compression_for_testing(nullptr);
  double sum = 0;
  for (double v : cpu_ms) sum += v;
  return {sum / frames, percentile(cpu_ms, 0.5), static_cast<double>(measured_bytes) / frames};
}

void run_encode_changes() {
  constexpr int kFrames = 300;
  std::printf(
      "the encoder alone, 1920x1080 desktop, %d changed frames after 30 still ones, "
      "4 Mbit/s, a key frame every 60 frames\n",
      kFrames);
  const std::pair<Change, const char*> cases[] = {
      {Change::dot, "a 16x16 dot changes"},
      {Change::characters, "four characters change"},
      {Change::region, "a 400x300 region changes"},
  };
  for (auto [change, what] : cases) {
    // Two rounds, taken in turn, so that a change in the machine's load falls on both.
    EncodeFigures with, without;
    for (int round = 0; round < 2; ++round) {
      for (bool marked : {true, false}) {
        const EncodeFigures f = encode_changes(marked, change, kFrames);
        EncodeFigures& sum = marked ? with : without;
        sum.mean_ms += f.mean_ms / 2;
        sum.p50_ms += f.p50_ms / 2;
        sum.bytes += f.bytes / 2;
      }
    }
    std::printf("  %s\n", what);
    std::printf(
        "    unchanged macroblocks marked:     CPU per frame mean %6.2f ms  p50 %6.2f ms  "
        "%7.0f bytes/frame\n",
        with.mean_ms, with.p50_ms, with.bytes);
    std::printf(
        "    every macroblock analysed:        CPU per frame mean %6.2f ms  p50 %6.2f ms  "
        "%7.0f bytes/frame\n",
        without.mean_ms, without.p50_ms, without.bytes);
    std::printf("    ratio marked / analysed: mean %.2f, p50 %.2f\n",
                ratio(with.mean_ms, without.mean_ms), ratio(with.p50_ms, without.p50_ms));
  }
  std::printf("\n");
}

// Latency of a change on a still screen: a 64x64 square toggles between black and white at
// random moments (80 to 180 ms apart); measured is the time from the change to the first
// captured picture that shows it. Ours wakes on the damage report; the reference is a
// grabber on a fixed 30 fps tick (as a capture without change wake-ups works), reading
// only the square's centre pixel, so that its own read costs next to nothing.
struct Toggle {
  std::mutex mutex;
  bool white = false;
  bool seen = true;
  Clock::time_point at;
  std::vector<double> ms;
  void saw(bool is_white, Clock::time_point when) {
    std::lock_guard lock(mutex);
    if (seen || is_white != white) return;
    seen = true;
    ms.push_back(std::chrono::duration<double, std::milli>(when - at).count());
  }
};
constexpr int kSquare = 200;  // the square's corner, away from the pointer

// How the square changes: `backdrop`, on a grey window over the whole screen (otherwise it is a
// window of its own, and the rest of the screen shows); from `gap_ms` to `gap_ms + spread_ms`
// apart.
struct Toggling {
  bool backdrop = true;
  int gap_ms = 80, spread_ms = 100;
};

void toggle_square(const std::string& display, int changes, Toggle& toggle,
                   const Toggling& how = {}) {
  const bool backdrop = how.backdrop;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x808080;
  const int at = backdrop ? 0 : kSquare;
  Window w =
      XCreateWindow(d, DefaultRootWindow(d), at, at, static_cast<unsigned>(backdrop ? g_width : 64),
                    static_cast<unsigned>(backdrop ? g_height : 64), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, w, gc, kSquare - at, kSquare - at, 64, 64);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::mt19937 rng(3);
  for (int i = 0; i < changes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(
        how.gap_ms + static_cast<int>(rng() % static_cast<unsigned>(how.spread_ms))));
    bool white = false;
    {
      std::lock_guard lock(toggle.mutex);
      white = toggle.white = !toggle.white;
      toggle.seen = false;
      toggle.at = Clock::now();
    }
    XSetForeground(d, gc, white ? 0xffffff : 0);
    XFillRectangle(d, w, gc, kSquare - at, kSquare - at, 64, 64);
    XSync(d, False);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  XFreeGC(d, gc);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

// Ours: the square's changes seen in the captured pictures, into `toggle`.
void ours_sees(const std::string& display, int changes, Toggle& toggle, const Toggling& how = {}) {
  using namespace nivra::screen;
  auto started = capture::start(
      std::nullopt, static_cast<uint64_t>(g_width), static_cast<uint64_t>(g_height), kFps,
      [&](nivra::platform::PixelBufferRef picture, const nivra::platform::MediaTime&) {
        const auto now = Clock::now();
        const uint8_t y = picture->plane(
            0)[static_cast<std::size_t>(kSquare + 32) * picture->stride(0) + kSquare + 32];
        toggle.saw(y > 128, now);
      });
  if (!started) {
    std::fprintf(stderr, "capture: %s\n", started.error().c_str());
    std::exit(1);
  }
  toggle_square(display, changes, toggle, how);
}

void run_latency(const std::string& display, int changes) {
  std::printf("change on a still screen -> picture captured (%d changes of a 64x64 square)\n",
              changes);
  Toggle ours;
  ours_sees(display, changes, ours);
  Toggle tick;
  {
    std::atomic<bool> done{false};
    std::thread grabber([&] {
      Display* d = XOpenDisplay(display.c_str());
      if (!d) return;
      auto next = Clock::now();
      while (!done) {
        next += std::chrono::microseconds(1'000'000 / kFps);
        std::this_thread::sleep_until(next);
        XImage* image = XGetImage(d, DefaultRootWindow(d), kSquare + 32, kSquare + 32, 1, 1,
                                  AllPlanes, ZPixmap);
        if (!image) continue;
        const bool white = (XGetPixel(image, 0, 0) & 0xff) > 128;
        XDestroyImage(image);
        tick.saw(white, Clock::now());
      }
      XCloseDisplay(d);
    });
    toggle_square(display, changes, tick);
    done = true;
    grabber.join();
  }
  auto line = [changes](const char* who, const Toggle& t) {
    std::printf("  %-34s p50 %6.2f ms   p99 %6.2f ms   (%zu of %d seen)\n", who,
                percentile(t.ms, 0.5), percentile(t.ms, 0.99), t.ms.size(), changes);
  };
  line("ours (wakes on the change):", ours);
  line("reference (fixed 30 fps tick):", tick);
  std::printf("  ratio ours / reference: p50 %.2f, p99 %.2f\n\n",
              ratio(percentile(ours.ms, 0.5), percentile(tick.ms, 0.5)),
              ratio(percentile(ours.ms, 0.99), percentile(tick.ms, 0.99)));
}

// The square's changes -> picture captured beside our windows' pulsing dots (`windows`, shown
// through `d`): the windows away and on screen, under the earlier pacing rule (a frame of the
// dots alone held the next change back for a whole interval) and the current one, in turn:
// `rounds` rounds of `changes` changes in each of the four.
void run_dots_latency(const std::string& display, Display* d, const Window (&windows)[2],
                      int rounds, int changes) {
  struct Case {
    bool earlier_rule, on_screen;
    std::vector<double> ms;
  };
  Case cases[4] = {{true, false, {}}, {true, true, {}}, {false, false, {}}, {false, true, {}}};
  auto& earlier = nivra::platform::own_frames_take_whole_interval_for_testing();
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      earlier = c.earlier_rule;
      for (Window win : windows) {
        if (c.on_screen) {
          XMapRaised(d, win);
        } else {
          XUnmapWindow(d, win);
        }
      }
      XSync(d, False);
      Toggle toggle;
      // As a person's changes come, each after a pause in which the dots go out alone.
      ours_sees(display, changes, toggle, Toggling{false, 200, 150});
      c.ms.insert(c.ms.end(), toggle.ms.begin(), toggle.ms.end());
    }
  }
  earlier = false;
  for (Window win : windows) XMapRaised(d, win);
  XSync(d, False);
  std::printf("change -> picture captured beside the dots (a 64x64 square, %d rounds):\n", rounds);
  for (const Case& c : cases) {
    std::printf("  %s, windows %s p50 %6.2f ms   p99 %6.2f ms   (%zu changes)\n",
                c.earlier_rule ? "earlier rule" : "current rule",
                c.on_screen ? "on screen:" : "away:     ", percentile(c.ms, 0.5),
                percentile(c.ms, 0.99), c.ms.size());
  }
  for (int rule = 0; rule < 2; ++rule) {
    const Case& away = cases[rule * 2];
    const Case& on = cases[rule * 2 + 1];
    std::printf("  %s, on screen / away: p50 %.2f, p99 %.2f\n",
                rule == 0 ? "earlier rule" : "current rule",
                ratio(percentile(on.ms, 0.5), percentile(away.ms, 0.5)),
                ratio(percentile(on.ms, 0.99), percentile(away.ms, 0.99)));
  }
  std::printf("  windows on screen, current / earlier rule: p50 %.2f, p99 %.2f\n",
              ratio(percentile(cases[3].ms, 0.5), percentile(cases[1].ms, 0.5)),
              ratio(percentile(cases[3].ms, 0.99), percentile(cases[1].ms, 0.99)));
}

}  // namespace

// A still desktop under a main window and a session bar whose 12x12 dots pulse as ours do
// (16 grey steps per 1.4 s), drawn by a separate process: ours with the windows unknown to
// the capture, then registered as our own.
int run_dots(int seconds) {
  nivra::platform::xserver::Xvfb server(1920, 1080, {});
  if (!server.error().empty()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  pid_t desktop = start_painter(server.display(), Load::still);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Display* d = XOpenDisplay(server.display().c_str());
  if (!d) return 1;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0xffffff;
  auto make = [&](int x, int y, unsigned w, unsigned h) {
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, win);
    return win;
  };
  const Window windows[2] = {make(300, 150, 900, 640), make(760, 0, 400, 48)};
  XSync(d, False);
  pid_t dots = fork();
  if (dots == 0) {
    Display* p = XOpenDisplay(server.display().c_str());
    if (!p) _exit(1);
    GC gc = XCreateGC(p, windows[0], 0, nullptr);
    for (unsigned step = 0;; ++step) {
      const unsigned level = 0x40 + (step % 16) * 0x0c;
      XSetForeground(p, gc, (level << 16) | 0xa000);
      for (Window win : windows) XFillRectangle(p, win, gc, 16, 18, 12, 12);
      XSync(p, False);
      std::this_thread::sleep_for(std::chrono::microseconds(1'400'000 / 16));
    }
  }
  std::printf(
      "still desktop, two windows of ours with pulsing dots (%.1f changes/s); %d s "
      "measured after %d s of warm-up\n",
      16 / 1.4, seconds, kWarmUpSeconds);
  std::printf("windows unknown to the capture:\n");
  Figures before = run_ours(seconds, server.pid(), kFps);
  print_side("ours:", before, 0, true);
  for (Window win : windows) nivra::platform::add_own_window(win);
  std::printf("windows registered as our own:\n");
  Figures after = run_ours(seconds, server.pid(), kFps);
  print_side("ours:", after, 0, true);
  std::printf("  ratio registered / unknown: frames %.2f, CPU %.2f, output %.2f\n",
              ratio(after.fps, before.fps), ratio(after.cpu, before.cpu),
              ratio(after.bits, before.bits));
  run_dots_latency(server.display(), d, windows, 3, std::max(20, seconds * 5));
  for (Window win : windows) nivra::platform::remove_own_window(win);
  kill(dots, SIGTERM);
  waitpid(dots, nullptr, 0);
  kill(desktop, SIGTERM);
  waitpid(desktop, nullptr, 0);
  XCloseDisplay(d);
  return 0;
}

// A whole 3840x2160 screen changing every frame: ours beside ffmpeg with the same settings,
// frames per second and CPU per frame (at equal frame rates only).
int run_4k(int seconds) {
  g_width = 3840;
  g_height = 2160;
  nivra::platform::xserver::Xvfb server(3840, 2160, {});
  if (!server.error().empty()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf(
      "3840x2160 busy screen at 30 fps, 4 Mbit/s, 4:2:0, superfast, zerolatency; %d s "
      "measured after %d s of warm-up\n",
      seconds, kWarmUpSeconds);
  pid_t painter = start_painter(server.display(), Load::busy);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figures ours = run_ours(seconds, server.pid(), kFps);
  print_side("ours:", ours, kFps, true);
  Figures ff = run_ffmpeg(server.display(), kFps, seconds, server.pid());
  print_side("ffmpeg:", ff, kFps, false);
  if (holds(ours.fps, kFps) && holds(ff.fps, kFps)) {
    std::printf("  ratio ours / ffmpeg: CPU per frame %.2f, with the X server %.2f\n",
                ratio(cpu_per_frame(ours), cpu_per_frame(ff)),
                ratio((ours.cpu + ours.server) / ours.fps, (ff.cpu + ff.server) / ff.fps));
  } else if (ff.fps >= 1 && !holds(ff.fps, kFps)) {
    const int equal = static_cast<int>(ff.fps);
    std::printf("  ffmpeg does not hold %d frames/s; ours again at %d frames/s:\n", kFps, equal);
    Figures slower = run_ours(seconds, server.pid(), equal);
    print_side("ours:", slower, equal, true);
    std::printf("  ratio ours / ffmpeg at equal frame rates: CPU per frame %.2f\n",
                ratio(cpu_per_frame(slower), cpu_per_frame(ff)));
  } else {
    std::printf("  ours does not hold %d frames/s: CPU per frame not compared\n", kFps);
  }
  kill(painter, SIGTERM);
  waitpid(painter, nullptr, 0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[2]) == "4k") return run_4k(std::max(1, std::atoi(argv[1])));
  if (argc > 2 && std::string(argv[2]) == "dots") return run_dots(std::max(1, std::atoi(argv[1])));
  // `bench_screen N busy|region|still`: only that load on the display.
  std::vector<Load> loads{Load::busy, Load::region, Load::still};
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "busy" || only == "region" || only == "still") {
    loads.assign(1, only == "busy" ? Load::busy : only == "region" ? Load::region : Load::still);
  }
  const bool one_load = loads.size() == 1;
  if (!one_load) run_encode_changes();
  if (argc > 1 && std::string(argv[1]) == "encode") return 0;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  nivra::platform::xserver::Xvfb server(1920, 1080, {});
  if (!server.error().empty()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf(
      "1920x1080 at 30 fps, 4 Mbit/s, 4:2:0, superfast, zerolatency; %d s measured after %d s of "
      "warm-up\n\n",
      seconds, kWarmUpSeconds);
  if (!one_load) run_latency(server.display(), std::max(20, seconds * 10));
  if (argc > 2 && std::string(argv[2]) == "latency") return 0;
  for (Load load : loads) {
    pid_t painter = start_painter(server.display(), load);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("%s\n", name(load));
    Figures ours = run_ours(seconds, server.pid(), kFps);
    print_side("ours:", ours, load == Load::still ? 0 : kFps, true);
    Figures gst;
    bool damage = true;
    for (bool tracked :
         load == Load::busy ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
      Figures f = run_gstreamer(gstreamer_reference(server.display(), kFps, tracked), seconds,
                                server.pid());
      std::printf("  GStreamer, use-damage=%s:\n", tracked ? "true" : "false");
      print_side("", f, kFps, false);
      if (gst.fps == 0 || cpu_per_frame(f) < cpu_per_frame(gst)) {
        gst = f;
        damage = tracked;
      }
    }
    std::printf("  ratio ours / GStreamer (use-damage=%s): CPU %.2f, CPU with the X server %.2f",
                damage ? "true" : "false", ratio(ours.cpu, gst.cpu),
                ratio(ours.cpu + ours.server, gst.cpu + gst.server));
    if (load != Load::still && holds(ours.fps, kFps) && holds(gst.fps, kFps)) {
      std::printf(", CPU per frame %.2f", ratio(cpu_per_frame(ours), cpu_per_frame(gst)));
    }
    std::printf("\n");
    if (load != Load::still && !holds(gst.fps, kFps) && gst.fps >= 1) {
      // CPU per frame at equal frame rates: ours again at the rate the reference held.
      const int equal = static_cast<int>(gst.fps);
      std::printf("  GStreamer does not hold %d frames/s; ours again at %d frames/s:\n", kFps,
                  equal);
      Figures slower = run_ours(seconds, server.pid(), equal);
      print_side("ours:", slower, equal, true);
      std::printf("  ratio ours / GStreamer at equal frame rates: CPU per frame %.2f\n",
                  ratio(cpu_per_frame(slower), cpu_per_frame(gst)));
    }
    std::printf("\n");
    kill(painter, SIGTERM);
    waitpid(painter, nullptr, 0);
  }
  return 0;
}

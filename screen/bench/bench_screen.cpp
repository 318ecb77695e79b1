// bench_screen: the screen pipeline (XShm capture, NV12 conversion and scaling, x264) on a
// private 1920x1080 Xvfb at 30 frames per second with changing content, beside GStreamer's
// own ximagesrc ! videoconvert ! x264enc tune=zerolatency on the same display.
//
//   bench_screen [seconds]        (default 10 per pipeline)
//
// Prints per-frame capture, conversion and encode times (p50, p99), the frame rate held, and
// the CPU time the pipeline used per second of stream; then the same rate and CPU figures for
// the GStreamer pipelines, and the ratios. The content is drawn by a separate process so that
// its cost is not counted.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/xvfb.h"
#include "screen/capture.h"
#include "screen/encoder.h"

#include <X11/Xlib.h>  // last: its macros clash with names above

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Draws changing content over the whole screen, 30 times a second, until killed.
pid_t start_painter(const std::string& display) {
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
  const int nw = 480, nh = 270;
  char* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(nw) * nh * 4));
  XImage* noise = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data, nw, nh, 32, 0);
  for (int frame = 0;; ++frame) {
    auto next = Clock::now() + std::chrono::microseconds(33'333);
    // Moving bands like scrolling text, a few coloured boxes and one block of noise.
    XSetForeground(d, gc, 0xf0f0f0);
    XFillRectangle(d, w, gc, 0, 0, 1920, 1080);
    for (int row = 0; row < 40; ++row) {
      XSetForeground(d, gc, (row * 0x050a0f + static_cast<unsigned>(frame) * 0x010203) & 0xffffff);
      int y = (row * 27 + frame * 4) % 1080;
      XFillRectangle(d, w, gc, 40 + (row * 37) % 200, y, 900 + (row * 53) % 700, 12);
    }
    for (int box = 0; box < 12; ++box) {
      XSetForeground(d, gc, rng() & 0xffffff);
      XFillRectangle(d, w, gc, static_cast<int>(rng() % 1800), static_cast<int>(rng() % 1000), 120, 80);
    }
    for (int i = 0; i < nw * nh; ++i) reinterpret_cast<uint32_t*>(data)[i] = rng() & 0xffffff;
    XPutImage(d, w, gc, noise, 0, 0, 1400, 760, nw, nh);
    XSync(d, False);
    std::this_thread::sleep_until(next);
  }
}

struct Figures {
  double fps = 0;
  double cpu_per_second = 0;
};

Figures run_ours(int seconds) {
  using namespace nivra::screen;
  std::mutex mutex;
  std::vector<double> grab_ms, convert_ms, encode_ms;
  std::map<int64_t, Clock::time_point> submitted;  // by presentation time in microseconds
  std::atomic<int> encoded{0};
  std::atomic<bool> counting{false};

  std::shared_ptr<std::mutex> slot_mutex = std::make_shared<std::mutex>();
  auto encoder = std::make_shared<std::optional<Encoder>>();
  auto started = capture::start(std::nullopt, 1920, 1080, 30,
                                [&, slot_mutex, encoder](nivra::platform::PixelBufferRef picture,
                                                         const nivra::platform::MediaTime& pts) {
                                  std::lock_guard lock(*slot_mutex);
                                  if (!*encoder) return;
                                  if (counting) {
                                    std::lock_guard m(mutex);
                                    grab_ms.push_back(static_cast<double>(picture->timing.grab_ns) / 1e6);
                                    convert_ms.push_back(static_cast<double>(picture->timing.convert_ns) / 1e6);
                                    submitted[encoder::pts_us(pts)] = Clock::now();
                                  }
                                  (void)(*encoder)->encode(std::move(picture), pts, false);
                                });
  if (!started) {
    std::fprintf(stderr, "capture: %s\n", started.error().c_str());
    std::exit(1);
  }
  auto made = Encoder::create(static_cast<uint32_t>(started->width), static_cast<uint32_t>(started->height),
                              30, 6'000'000, [&](EncodedFrame f) {
                                auto now = Clock::now();
                                std::lock_guard m(mutex);
                                auto it = submitted.find(f.pts_us);
                                if (it == submitted.end()) return;
                                encode_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
                                submitted.erase(it);
                                ++encoded;
                              });
  if (!made) {
    std::fprintf(stderr, "encoder: %s\n", made.error().c_str());
    std::exit(1);
  }
  {
    std::lock_guard lock(*slot_mutex);
    encoder->emplace(std::move(made).value());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm up
  const double cpu0 = self_cpu();
  const auto t0 = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  counting = false;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = self_cpu() - cpu0;
  const int frames = encoded.load();
  { capture::Capture stop = std::move(started).value(); }
  {
    std::lock_guard lock(*slot_mutex);
    encoder->reset();
  }
  std::lock_guard m(mutex);
  std::printf("nivra screen pipeline, 1920x1080 at 30 fps, %d s\n", seconds);
  std::printf("  capture (XShm grab)         p50 %7.2f ms   p99 %7.2f ms\n", percentile(grab_ms, 0.5), percentile(grab_ms, 0.99));
  std::printf("  NV12 conversion (+cursor)   p50 %7.2f ms   p99 %7.2f ms\n", percentile(convert_ms, 0.5), percentile(convert_ms, 0.99));
  std::printf("  encode (submit to output)   p50 %7.2f ms   p99 %7.2f ms\n", percentile(encode_ms, 0.5), percentile(encode_ms, 0.99));
  Figures f{frames / wall, cpu / wall};
  std::printf("  frames per second held      %7.2f\n", f.fps);
  std::printf("  CPU time per stream second  %7.3f s\n", f.cpu_per_second);
  return f;
}

// Runs one gst-launch pipeline for `seconds` and reads its average rate from fpsdisplaysink.
Figures run_gstreamer(const std::string& pipeline, int seconds) {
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
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds + 1));
  kill(pid, SIGINT);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  reader.join();
  close(out[0]);
  Figures f;
  auto at = text.rfind("average: ");
  if (at != std::string::npos) f.fps = std::atof(text.c_str() + at + 9);
  f.cpu_per_second = cpu_seconds(usage) / (seconds + 1);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  nivra::platform::fake::Xvfb server(1920, 1080, {});
  if (!server.error().empty()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  pid_t painter = start_painter(server.display());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Figures ours = run_ours(seconds);

  const std::string source = "ximagesrc display-name=" + server.display() +
                             " use-damage=false show-pointer=true ! video/x-raw,framerate=30/1 ! "
                             "videoconvert ! ";
  const std::string sink = " ! fpsdisplaysink video-sink=fakesink text-overlay=false sync=false";
  const struct {
    const char* name;
    std::string encoder;
  } references[] = {
      {"x264enc tune=zerolatency (its default preset, medium)", "x264enc tune=zerolatency bitrate=6000"},
      {"x264enc tune=zerolatency speed-preset=superfast (our preset)",
       "x264enc tune=zerolatency speed-preset=superfast bitrate=6000"},
  };
  for (const auto& ref : references) {
    Figures gst = run_gstreamer(source + ref.encoder + sink, seconds);
    std::printf("GStreamer ximagesrc ! videoconvert ! %s\n", ref.name);
    std::printf("  frames per second held      %7.2f\n", gst.fps);
    std::printf("  CPU time per stream second  %7.3f s (the whole gst-launch process)\n", gst.cpu_per_second);
    std::printf("  ratio ours / GStreamer: frame rate %.2f, CPU per second %.2f\n",
                gst.fps > 0 ? ours.fps / gst.fps : 0.0,
                gst.cpu_per_second > 0 ? ours.cpu_per_second / gst.cpu_per_second : 0.0);
  }
  kill(painter, SIGTERM);
  waitpid(painter, nullptr, 0);
  return 0;
}

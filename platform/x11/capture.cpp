// Screen capture on X11: the RandR monitors are the displays; a stream grabs its monitor's
// rectangle with XShm on its own thread at most once per frame interval, draws the pointer
// from XFixes, converts to NV12 and scales with libyuv, and posts each picture with its time
// to the output's serial queue. A pool of queue-depth pictures bounds the frames in flight;
// when every picture is still held, the grab is skipped.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/x11/x11.h"

namespace nivra::platform::x11 {
namespace {

__extension__ typedef __int128 Int128;

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// One shared-memory image of a fixed size, attached to one connection.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { reset(); }

  std::string create(Display* display, int width, int height) {
    display_ = display;
    int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    int depth = DefaultDepth(display, screen);
    if (visual->c_class != TrueColor || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
      return "the screen's pixel format is not supported";
    }
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                             &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image_ || image_->bits_per_pixel != 32) return "the screen's pixel format is not supported";
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height,
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) return "no shared memory for the screen image";
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      return "no shared memory for the screen image";
    }
    info_.readOnly = False;
    if (!XShmAttach(display, &info_)) return "the X server could not attach the screen image";
    XSync(display, False);
    attached_ = true;
    // The segment goes away with the last detach, also if this process dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    return {};
  }

  void reset() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
      attached_ = false;
    }
    // Marked for removal while still attached: once the last detach has destroyed the
    // segment its id may already name another process's segment. 0 is a valid id.
    if (info_.shmid >= 0) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmid = -1;
    }
    if (info_.shmaddr) {
      shmdt(info_.shmaddr);
      info_.shmaddr = nullptr;
    }
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  XImage* get() const { return image_; }
  const XShmSegmentInfo& info() const { return info_; }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  bool attached_ = false;
};

// Draws the pointer (premultiplied ARGB) onto a BGRA picture whose origin is at (ox, oy) in
// root coordinates.
void draw_cursor(Display* display, uint8_t* bgra, int stride, int width, int height, int ox,
                 int oy) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return;
  int left = cursor->x - cursor->xhot - ox;
  int top = cursor->y - cursor->yhot - oy;
  for (int cy = 0; cy < cursor->height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      int x = left + cx;
      if (x < 0 || x >= width) continue;
      auto argb = static_cast<uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t* p = bgra + static_cast<ptrdiff_t>(y) * stride + x * 4;
      const uint32_t src[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<uint8_t>(std::min<uint32_t>(255, src[c] + p[c] * (255 - a) / 255));
      }
    }
  }
  XFree(cursor);
}

class X11CaptureStream final : public CaptureStream {
 public:
  X11CaptureStream(ContentFilter filter, StreamConfiguration config)
      : filter_(std::move(filter)), config_(config) {}

  ~X11CaptureStream() override {
    stop_capture();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<std::string> add_stream_output(std::shared_ptr<StreamOutput> output, int64_t type,
                                               std::shared_ptr<SerialQueue> queue) override {
    if (type != kOutputScreen) return "only screen output is available";
    if (!output || !queue) return "an output and a queue are required";
    if (config_.pixel_format != kPixelFormat420v) return "the pixel format is not supported";
    if (config_.width < 2 || config_.height < 2 || config_.width % 2 || config_.height % 2 ||
        config_.width > 16384 || config_.height > 16384) {
      return "the output size is not supported";
    }
    std::lock_guard lock(mutex_);
    if (output_) return "the stream already has a screen output";
    output_ = std::move(output);
    queue_ = std::move(queue);
    return std::nullopt;
  }

  void start_capture(std::function<void(std::optional<std::string>)> done) override {
    std::lock_guard lock(mutex_);
    if (!output_) {
      done("the stream has no output");
      return;
    }
    if (thread_.joinable() || stopping_) {
      done("the stream was already started");
      return;
    }
    thread_ = std::thread([this, done = std::move(done)]() mutable { run(std::move(done)); });
  }

  void stop_capture() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

 private:
  void run(std::function<void(std::optional<std::string>)> done) {
    auto opened = open_display(kShm | kRandr | kXfixes);
    if (!opened.display) {
      done(opened.error);
      return;
    }
    Display* display = opened.display.get();
    std::optional<Monitor> monitor;
    for (const auto& m : monitors(display)) {
      if (m.id == filter_.display.display_id) monitor = m;
    }
    if (!monitor) {
      done("the display is not available");
      return;
    }
    // Only the part of the monitor inside the screen can be read.
    int screen = DefaultScreen(display);
    int sw = DisplayWidth(display, screen), sh = DisplayHeight(display, screen);
    int x0 = std::clamp(monitor->x, 0, sw), y0 = std::clamp(monitor->y, 0, sh);
    int x1 = std::clamp(monitor->x + monitor->width, 0, sw);
    int y1 = std::clamp(monitor->y + monitor->height, 0, sh);
    int width = x1 - x0, height = y1 - y0;
    if (width < 1 || height < 1) {
      done("the display is outside the screen");
      return;
    }
    ShmImage image;
    if (auto error = image.create(display, width, height); !error.empty()) {
      done(error);
      return;
    }
    const auto out_w = static_cast<uint32_t>(config_.width);
    const auto out_h = static_cast<uint32_t>(config_.height);
    auto pool = PixelBufferPool::make(out_w, out_h,
                                      static_cast<std::size_t>(std::max(1, config_.queue_depth)));
    const bool scaled = static_cast<uint32_t>(width) != out_w ||
                        static_cast<uint32_t>(height) != out_h;
    std::vector<uint8_t> full;  // NV12 at the monitor's size, when scaling
    const int half_w = (width + 1) / 2, half_h = (height + 1) / 2;
    if (scaled) full.resize(static_cast<size_t>(width) * height + size_t(half_w) * 2 * half_h);

    int64_t interval = 1'000'000'000 / 60;
    const MediaTime& mfi = config_.minimum_frame_interval;
    if (mfi.timescale > 0 && mfi.value > 0) {
      interval = static_cast<int64_t>(static_cast<Int128>(mfi.value) * 1'000'000'000 / mfi.timescale);
    }
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
    {
      std::lock_guard lock(mutex_);
      output = output_;
      queue = queue_;
    }
    done(std::nullopt);

    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [&] { return stopping_; })) break;
      }
      next += std::chrono::nanoseconds(interval);
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // a late grab does not cause a burst

      if (broken(display)) break;  // the server went away
      PixelBufferRef picture = pool->take();
      if (!picture) continue;  // every picture is still in flight: skip this one
      const int64_t t0 = monotonic_ns();
      if (!XShmGetImage(display, DefaultRootWindow(display), image.get(), x0, y0, AllPlanes)) {
        continue;
      }
      const int64_t t1 = monotonic_ns();
      auto* bgra = reinterpret_cast<uint8_t*>(image.get()->data);
      const int stride = image.get()->bytes_per_line;
      if (config_.shows_cursor) draw_cursor(display, bgra, stride, width, height, x0, y0);
      if (!scaled) {
        libyuv::ARGBToNV12(bgra, stride, picture->plane(0), static_cast<int>(picture->stride(0)),
                           picture->plane(1), static_cast<int>(picture->stride(1)), width, height);
      } else {
        uint8_t* fy = full.data();
        uint8_t* fuv = full.data() + static_cast<size_t>(width) * height;
        libyuv::ARGBToNV12(bgra, stride, fy, width, fuv, half_w * 2, width, height);
        libyuv::NV12Scale(fy, width, fuv, half_w * 2, width, height, picture->plane(0),
                          static_cast<int>(picture->stride(0)), picture->plane(1),
                          static_cast<int>(picture->stride(1)), static_cast<int>(out_w),
                          static_cast<int>(out_h), libyuv::kFilterBilinear);
      }
      const int64_t t2 = monotonic_ns();
      picture->timing = FrameTiming{t1 - t0, t2 - t1};
      SampleBuffer sample{std::move(picture), MediaTime::make(t0, 1'000'000'000)};
      queue->post([output, sample = std::move(sample)] {
        output->stream_did_output(sample, kOutputScreen);
      });
    }
  }

  const ContentFilter filter_;
  const StreamConfiguration config_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::thread thread_;
};

class X11ScreenCapture final : public ScreenCapturePlatform {
 public:
  void get_shareable_content(ContentHandler handler) override {
    // Asked on a queue of its own so that a server that does not answer cannot hold the
    // caller beyond its own time limit.
    queue_.post([handler = std::move(handler)] {
      auto opened = open_display(kShm | kRandr | kXfixes);
      if (!opened.display) {
        handler(std::nullopt, opened.error);
        return;
      }
      ShareableContent content;
      for (const auto& m : monitors(opened.display.get())) {
        content.displays.push_back(ShareableDisplay{m.id, m.width, m.height});
      }
      handler(std::move(content), std::nullopt);
    });
  }

  std::unique_ptr<CaptureStream> make_stream(const ContentFilter& filter,
                                             const StreamConfiguration& config) override {
    return std::make_unique<X11CaptureStream>(filter, config);
  }

 private:
  SerialQueue queue_{"nivra.x11.content"};
};

}  // namespace

std::shared_ptr<ScreenCapturePlatform> make_screen_capture() {
  return std::make_shared<X11ScreenCapture>();
}

}  // namespace nivra::platform::x11

// Screen capture on X11: the RandR monitors are the displays. A stream follows its monitor's
// rectangle on its own thread, once per frame interval at most. The thread sleeps on its X
// connection: a damage report grabs at once when the last frame went out at least one interval
// ago, else at the next slot; on a still screen it looks once per interval at the pointer, the
// repeat flag and (less often) the monitor's geometry. XDamage says which parts of
// the screen changed, and only those are read (XShm, or GetImage without it) into a persistent
// picture of the screen; the pointer (XFixes shape, position polled) is drawn over it, and only the
// changed parts are scaled and converted to NV12 with libyuv (large parts in row bands on
// helper threads, so that a whole 4K screen fits in a frame interval). A picture goes out only when
// something changed, or, on a still screen, when the repeat flag asks for the last one again. A
// pool of queue-depth pictures bounds the frames in flight; when every picture is still held, the
// change waits for the next interval.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/common/capture_stream.h"
#include "platform/common/own_windows.h"
#include "platform/permissions.h"
#include "platform/x11/x11.h"

namespace nivra::platform::x11 {
namespace {

// Helper threads for the copies and conversions of large parts of the screen (a whole 4K
// screen is too much work for one thread within a frame interval). Made when first needed.
class Bands {
 public:
  Bands() = default;
  Bands(const Bands&) = delete;
  Bands& operator=(const Bands&) = delete;
  ~Bands() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs fn(from, to) over rows [first, first + count) split into bands of an even number of
  // rows, at once on the helper threads and this one; a small part runs here alone.
  template <class F>
  void rows(int first, int count, F&& fn) {
    constexpr int kMinRows = 64;
    const int n = std::min(kBands, count / kMinRows);
    if (n < 2 || !ready()) {
      fn(first, first + count);
      return;
    }
    const int band = ((count + n - 1) / n + 1) & ~1;
    std::function<void(int)> job = [&](int i) {
      const int from = first + i * band, to = std::min(first + count, from + band);
      if (from < to) fn(from, to);
    };
    run(job, n);
  }

 private:
  static constexpr int kBands = 4;

  bool ready() {
    if (!threads_.empty()) return true;
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores != 0 && cores < 2) return false;
    for (int i = 1; i < kBands; ++i) threads_.emplace_back([this, i] { work(i); });
    return true;
  }

  // Band 0 runs on the calling thread, bands 1 to n - 1 on the helpers.
  void run(const std::function<void(int)>& job, int n) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      count_ = n;
      pending_ = n - 1;
      ++generation_;
    }
    start_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

  void work(int index) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        if (index >= count_) continue;
        job = job_;
      }
      (*job)(index);
      {
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) done_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t generation_ = 0;
  int count_ = 0;
  int pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Reads parts of the root window: through one shared-memory image of a fixed size attached
// to the connection, or, where the server has no MIT-SHM or the segment cannot be made, with
// plain GetImage requests (every pixel then travels through the socket).
class ScreenReader {
 public:
  ScreenReader() = default;
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;
  ~ScreenReader() { reset(); }

  std::string create(Display* display, int width, int height) {
    display_ = display;
    int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    visual_ = visual;
    depth_ = DefaultDepth(display, screen);
    if (visual->c_class != TrueColor || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
      return "the screen's pixel format is not supported";
    }
    if (!XShmQueryExtension(display)) return {};
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                             &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image_ || image_->bits_per_pixel != 32)
      return "the screen's pixel format is not supported";
    info_.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (info_.shmid < 0 || (info_.shmaddr = image_->data = static_cast<char*>(
                                shmat(info_.shmid, nullptr, 0))) == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      reset();  // read without shared memory
      return {};
    }
    info_.readOnly = False;
    if (!XShmAttach(display, &info_)) {
      reset();
      return {};
    }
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

  // Reads the w x h rectangle of the root window at (x, y) and copies it to dst (rows of
  // dst_stride bytes). False when the server refused.
  bool grab(int x, int y, int w, int h, uint8_t* dst, std::size_t dst_stride, Bands& bands) {
    XImage* part = nullptr;
    if (attached_) {
      part =
          XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, info_.shmaddr,
                          &info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
      if (!part) return false;
      if (!XShmGetImage(display_, DefaultRootWindow(display_), part, x, y, AllPlanes)) {
        part->data = nullptr;  // the segment is not the image's to free
        XDestroyImage(part);
        return false;
      }
    } else {
      part = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h), AllPlanes, ZPixmap);
      if (!part) return false;
    }
    const bool ok = part->bits_per_pixel == 32;
    if (ok) {
      const auto row = static_cast<std::size_t>(w) * 4;
      bands.rows(0, h, [&](int from, int to) {
        for (int r = from; r < to; ++r) {
          std::memcpy(dst + static_cast<std::size_t>(r) * dst_stride,
                      part->data + static_cast<std::ptrdiff_t>(r) * part->bytes_per_line, row);
        }
      });
    }
    if (attached_) part->data = nullptr;  // the segment is not the image's to free
    XDestroyImage(part);
    return ok;
  }

 private:
  Display* display_ = nullptr;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  bool attached_ = false;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  [[nodiscard]] bool empty() const { return w <= 0 || h <= 0; }
  [[nodiscard]] bool intersects(const Rect& o) const {
    return !empty() && !o.empty() && x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
  }
  [[nodiscard]] Rect clipped(int width, int height) const {
    int x0 = std::clamp(x, 0, width), y0 = std::clamp(y, 0, height);
    int x1 = std::clamp(x + w, 0, width), y1 = std::clamp(y + h, 0, height);
    return {x0, y0, x1 - x0, y1 - y0};
  }
  // Grown to even corners (4:2:0 chroma covers 2 x 2 pixels), within width x height.
  [[nodiscard]] Rect even(int width, int height) const {
    int x0 = x & ~1, y0 = y & ~1;
    int x1 = std::min(width, (x + w + 1) & ~1), y1 = std::min(height, (y + h + 1) & ~1);
    return {x0, y0, x1 - x0, y1 - y0};
  }
  [[nodiscard]] Rect united(const Rect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    return {x0, y0, std::max(x + w, o.x + o.w) - x0, std::max(y + h, o.y + o.h) - y0};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The pointer's shape: premultiplied ARGB with its hot spot.
struct PointerShape {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  std::vector<uint32_t> pixels;
};

PointerShape read_cursor(Display* display) {
  PointerShape shape;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return shape;
  shape.width = cursor->width;
  shape.height = cursor->height;
  shape.xhot = cursor->xhot;
  shape.yhot = cursor->yhot;
  shape.pixels.resize(static_cast<std::size_t>(shape.width) * shape.height);
  // XFixes hands the pixels as longs; only their low 32 bits are the colour.
  for (std::size_t i = 0; i < shape.pixels.size(); ++i) {
    shape.pixels[i] = static_cast<uint32_t>(cursor->pixels[i]);
  }
  XFree(cursor);
  return shape;
}

// Blends the pointer onto a BGRA picture of width x height; (left, top) is where the shape's
// corner falls in the picture.
void draw_cursor(const PointerShape& cursor, uint8_t* bgra, std::size_t stride, int width,
                 int height, int left, int top) {
  for (int cy = 0; cy < cursor.height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < cursor.width; ++cx) {
      int x = left + cx;
      if (x < 0 || x >= width) continue;
      uint32_t argb = cursor.pixels[static_cast<std::size_t>(cy) * cursor.width + cx];
      uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t* p = bgra + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      const uint32_t src[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<uint8_t>(std::min<uint32_t>(255, src[c] + p[c] * (255 - a) / 255));
      }
    }
  }
}

// The picture a stream keeps between frames: the screen as last read (without the pointer),
// the same with the pointer drawn, and the NV12 picture at the output size. Parts are brought
// up to date rectangle by rectangle.
class Picture {
 public:
  Picture(int width, int height, uint32_t out_w, uint32_t out_h)
      : width_(width),
        height_(height),
        out_w_(static_cast<int>(out_w)),
        out_h_(static_cast<int>(out_h)),
        scaled_(width != out_w_ || height != out_h_),
        stride_(static_cast<std::size_t>(width) * 4),
        base_(stride_ * static_cast<std::size_t>(height)),
        shown_(base_.size()),
        nv12_(static_cast<std::size_t>(out_w) * out_h * 3 / 2) {
    if (scaled_) scaled_bgra_.resize(static_cast<std::size_t>(out_w) * out_h * 4);
  }

  [[nodiscard]] uint8_t* base_at(int x, int y) {
    return base_.data() + static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * 4;
  }
  [[nodiscard]] std::size_t stride() const { return stride_; }

  // Redraws the given parts from the screen as read, the pointer over them when `cursor` is
  // given (its rectangle must be among the parts), and converts them.
  void update(const std::vector<Rect>& parts, const PointerShape* cursor, int left, int top,
              Bands& bands) {
    for (const Rect& r : parts) {
      bands.rows(r.y, r.h, [&](int from, int to) {
        for (int y = from; y < to; ++y) {
          const std::size_t at =
              static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(r.x) * 4;
          std::memcpy(shown_.data() + at, base_.data() + at, static_cast<std::size_t>(r.w) * 4);
        }
      });
    }
    if (cursor) draw_cursor(*cursor, shown_.data(), stride_, width_, height_, left, top);
    for (const Rect& r : parts) convert(r, bands);
  }

  // Copies the NV12 picture into `out` (of the output size).
  void copy_to(PixelBuffer& out, Bands& bands) const {
    const std::size_t luma = static_cast<std::size_t>(out_w_) * out_h_;
    const auto w = static_cast<std::size_t>(out_w_);
    // Pairs of luma rows with their chroma row.
    bands.rows(0, out_h_ / 2, [&](int from, int to) {
      const auto f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
      std::memcpy(out.plane(0) + 2 * f * w, nv12_.data() + 2 * f * w, 2 * (t - f) * w);
      std::memcpy(out.plane(1) + f * w, nv12_.data() + luma + f * w, (t - f) * w);
    });
  }

 private:
  void convert(const Rect& part, Bands& bands) {
    uint8_t* y_plane = nv12_.data();
    uint8_t* uv_plane = nv12_.data() + static_cast<std::size_t>(out_w_) * out_h_;
    if (!scaled_) {
      Rect r = part.even(width_, height_);
      if (r.empty()) return;
      bands.rows(r.y, r.h, [&](int from, int to) {
        libyuv::ARGBToNV12(shown_.data() + static_cast<std::size_t>(from) * stride_ +
                               static_cast<std::size_t>(r.x) * 4,
                           static_cast<int>(stride_),
                           y_plane + static_cast<std::size_t>(from) * out_w_ + r.x, out_w_,
                           uv_plane + static_cast<std::size_t>(from / 2) * out_w_ + r.x, out_w_,
                           r.w, to - from);
      });
      return;
    }
    // The part's place in the output, one pixel wider on each side for the filter.
    auto lo = [](int v, int from, int to) {
      return static_cast<int>(static_cast<int64_t>(v) * to / from) - 1;
    };
    auto hi = [](int v, int from, int to) {
      return static_cast<int>((static_cast<int64_t>(v) * to + from - 1) / from) + 1;
    };
    Rect d{lo(part.x, width_, out_w_), lo(part.y, height_, out_h_), 0, 0};
    d.w = hi(part.x + part.w, width_, out_w_) - d.x;
    d.h = hi(part.y + part.h, height_, out_h_) - d.y;
    d = d.clipped(out_w_, out_h_).even(out_w_, out_h_);
    if (d.empty()) return;
    const int out_stride = out_w_ * 4;
    bands.rows(d.y, d.h, [&](int from, int to) {
      libyuv::ARGBScaleClip(shown_.data(), static_cast<int>(stride_), width_, height_,
                            scaled_bgra_.data(), out_stride, out_w_, out_h_, d.x, from, d.w,
                            to - from, libyuv::kFilterBilinear);
      libyuv::ARGBToNV12(scaled_bgra_.data() + static_cast<std::size_t>(from) * out_stride +
                             static_cast<std::size_t>(d.x) * 4,
                         out_stride, y_plane + static_cast<std::size_t>(from) * out_w_ + d.x,
                         out_w_, uv_plane + static_cast<std::size_t>(from / 2) * out_w_ + d.x,
                         out_w_, d.w, to - from);
    });
  }

  const int width_, height_, out_w_, out_h_;
  const bool scaled_;
  const std::size_t stride_;
  std::vector<uint8_t> base_;         // the screen as read
  std::vector<uint8_t> shown_;        // with the pointer
  std::vector<uint8_t> scaled_bgra_;  // at the output size, when scaling
  std::vector<uint8_t> nv12_;         // the output picture
};

// Damaged rectangles beyond this many are read as their bounding box.
constexpr std::size_t kMaxParts = 16;
// How often a stream looks whether its monitor moved, changed its size or went away.
constexpr int64_t kGeometryCheckNs = 500'000'000;
// Changes only inside our own windows (their live dot pulses) go out at most this often: a
// viewer does not need our pulse at the full rate. Any other change goes out at once.
constexpr int64_t kOwnOnlyIntervalNs = 250'000'000;

// One of our own windows as shown now: its rectangle on the root window and the child of the
// root that holds it (itself, or the window manager's frame around it).
struct OwnWindow {
  Rect rect;
  Window top = 0;
};

std::vector<OwnWindow> own_window_places(Display* display, Window root) {
  std::vector<OwnWindow> places;
  for (uint64_t id : own_windows()) {
    const auto window = static_cast<Window>(id);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) continue;  // gone meanwhile
    if (attributes.map_state != IsViewable) continue;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) continue;
    Window top = window;
    for (int depth = 0; depth < 8; ++depth) {
      Window root_back = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, top, &root_back, &parent, &children, &count)) parent = 0;
      if (children) XFree(children);
      if (parent == 0 || parent == root) break;
      top = parent;
    }
    places.push_back(OwnWindow{Rect{x, y, attributes.width, attributes.height}, top});
  }
  return places;
}

// Whether the rectangle (root coordinates) lies inside one of our windows and no other
// window covers its corners.
bool inside_own(Display* display, Window root, const Rect& r,
                const std::vector<OwnWindow>& places) {
  for (const OwnWindow& o : places) {
    const Rect& b = o.rect;
    if (r.x < b.x || r.y < b.y || r.x + r.w > b.x + b.w || r.y + r.h > b.y + b.h) continue;
    const int corners[4][2] = {
        {r.x, r.y}, {r.x + r.w - 1, r.y}, {r.x, r.y + r.h - 1}, {r.x + r.w - 1, r.y + r.h - 1}};
    bool covered = false;
    for (const auto& c : corners) {
      int x = 0, y = 0;
      Window child = 0;
      if (!XTranslateCoordinates(display, root, root, c[0], c[1], &x, &y, &child) ||
          child != o.top) {
        covered = true;
        break;
      }
    }
    if (!covered) return true;
  }
  return false;
}

// The part of a monitor inside the screen (only that part can be read), in root coordinates;
// the screen's size is asked of the server, as the connection's own figure is that of its
// start.
Rect visible_area(Display* display, const Monitor& monitor) {
  Window root_back = 0;
  int x = 0, y = 0;
  unsigned sw = 0, sh = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root_back, &x, &y, &sw, &sh, &border,
                    &depth)) {
    return {};
  }
  const int w = static_cast<int>(sw), h = static_cast<int>(sh);
  const int x0 = std::clamp(monitor.x, 0, w), y0 = std::clamp(monitor.y, 0, h);
  const int x1 = std::clamp(monitor.x + monitor.width, 0, w);
  const int y1 = std::clamp(monitor.y + monitor.height, 0, h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Why a stream made for `was` (whose visible part was `area`) cannot go on, if it cannot.
std::optional<StreamEnd> geometry_change(Display* display, const Monitor& was, const Rect& area) {
  std::optional<Monitor> now;
  for (const auto& m : monitors(display)) {
    if (m.id == was.id) now = m;
  }
  if (broken(display)) return std::nullopt;  // the server went away: that is found elsewhere
  if (!now) return StreamEnd::display_gone;
  if (now->x != was.x || now->y != was.y || now->width != was.width || now->height != was.height) {
    return StreamEnd::display_changed;
  }
  const Rect visible = visible_area(display, *now);
  if (broken(display)) return std::nullopt;
  if (visible != area) return StreamEnd::display_changed;
  return std::nullopt;
}

// Where the pointer goes in this pass: `draw` is set when it is to be drawn again.
struct PointerPlace {
  const PointerShape* draw = nullptr;
  int left = 0, top = 0;
};

// The grab loop of one stream, on the stream's own thread, with an X connection of its own.
class MonitorGrab {
 public:
  explicit MonitorGrab(CaptureThread& thread)
      : thread_(thread), config_(thread.config()), repeat_(config_.repeat_when) {}
  MonitorGrab(const MonitorGrab&) = delete;
  MonitorGrab& operator=(const MonitorGrab&) = delete;
  ~MonitorGrab() {
    if (damage_) XDamageDestroy(display(), damage_);
    if (damaged_region_) XFixesDestroyRegion(display(), damaged_region_);
  }

  void run() {
    if (!open()) return;
    watch_changes();
    if (!thread_.ready()) return;
    geometry_checked_at_ = monotonic_ns();
    for (;;) {
      if (thread_.stopping()) break;
      if (!read_events()) break;  // the server went away
      if (!damage_) damaged_ = read_all_ = true;
      const int64_t now = monotonic_ns();
      const int64_t due = next_pass(now);
      if (due > now) {
        // Events, a stop, or the time came: look again. A connection whose server went away
        // reads as broken at the next XPending.
        thread_.wait(ConnectionNumber(display()), due - now);
        continue;
      }
      if (!pass(now)) break;
    }
  }

 private:
  [[nodiscard]] Display* display() const { return display_.get(); }

  // Opens the connection and finds the monitor; false once the failure is reported.
  bool open() {
    auto opened = open_display(kCapture);
    if (!opened.display) {
      thread_.fail(opened.error);
      return false;
    }
    display_ = std::move(opened.display);
    std::optional<Monitor> monitor;
    for (const auto& m : monitors(display())) {
      if (m.id == thread_.filter().display.display_id) monitor = m;
    }
    if (!monitor) {
      thread_.fail("the display is not available");
      return false;
    }
    // The display as the stream was made for: a later change of its place or size, or of the
    // screen under it, ends the stream.
    made_for_ = *monitor;
    made_for_.width = static_cast<int>(thread_.filter().display.width);
    made_for_.height = static_cast<int>(thread_.filter().display.height);
    area_ = visible_area(display(), *monitor);
    if (area_.empty()) {
      thread_.fail("the display is outside the screen");
      return false;
    }
    if (auto error = reader_.create(display(), area_.w, area_.h); !error.empty()) {
      thread_.fail(error);
      return false;
    }
    pool_ = thread_.make_pool();
    picture_.emplace(area_.w, area_.h, static_cast<uint32_t>(config_.width),
                     static_cast<uint32_t>(config_.height));
    root_ = DefaultRootWindow(display());
    return true;
  }

  // Changes: XDamage over the root window, pointer shapes from XFixes. Without XDamage
  // every interval counts as a change of the whole monitor.
  void watch_changes() {
    int damage_error = 0, fixes_error = 0;
    // The versions are announced before the extensions are used.
    int major = 5, minor = 0;
    XFixesQueryExtension(display(), &fixes_event_, &fixes_error);
    XFixesQueryVersion(display(), &major, &minor);
    major = minor = 1;
    if (XDamageQueryExtension(display(), &damage_event_, &damage_error) &&
        XDamageQueryVersion(display(), &major, &minor) && major * 100 + minor >= 101) {
      damage_ = XDamageCreate(display(), root_, XDamageReportNonEmpty);
      damaged_region_ = XFixesCreateRegion(display(), nullptr, 0);
    }
    if (config_.shows_cursor) {
      XFixesSelectCursorInput(display(), root_, XFixesDisplayCursorNotifyMask);
    }
  }

  // Takes the damage and cursor reports in; false when the server went away.
  bool read_events() {
    if (broken(display())) return false;
    // Events already read by earlier requests are in Xlib's queue, not on the socket.
    while (XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      if (damage_ && event.type == damage_event_ + XDamageNotify) damaged_ = true;
      if (event.type == fixes_event_ + XFixesCursorNotify) shape_changed_ = true;
    }
    return !broken(display());
  }

  // When the next pass is due.
  [[nodiscard]] int64_t next_pass(int64_t now) const {
    const bool seen = damaged_ || read_all_ || shape_changed_;
    const int64_t interval = thread_.interval_ns();
    if (held_ && !seen) {
      // Only our own windows changed: go out at the low rate, but keep looking at the
      // pointer and the repeat flag once per interval.
      return std::max(not_before_,
                      std::min(last_sent_ + kOwnOnlyIntervalNs, last_pass_ + interval));
    }
    return seen || unsent_ ? std::max(not_before_, now) : last_pass_ + interval;
  }

  // One look at the screen at t0; false when the stream ends.
  bool pass(int64_t t0) {
    last_pass_ = t0;
    if (auto why = geometry_changed(t0)) {
      thread_.end(*why);
      return false;
    }
    std::vector<Rect> parts = changed_parts();
    if (!read_parts(parts)) {
      read_all_ = true;        // read everything again next time
      check_geometry_ = true;  // the screen may have shrunk under the monitor
      not_before_ = t0 + thread_.interval_ns();
      return true;
    }
    const int64_t t1 = monotonic_ns();
    const PointerPlace pointer = place_pointer(parts);
    if (!parts.empty()) {
      picture_->update(parts, pointer.draw, pointer.left, pointer.top, bands_);
      unsent_ = have_picture_ = true;
    }
    send_if_due(t0, t1);
    return true;
  }

  // Why the stream cannot go on, looked at when asked for or every so often.
  std::optional<StreamEnd> geometry_changed(int64_t t0) {
    if (!check_geometry_ && t0 - geometry_checked_at_ < kGeometryCheckNs) return std::nullopt;
    check_geometry_ = false;
    geometry_checked_at_ = t0;
    return geometry_change(display(), made_for_, area_);
  }

  // What changed on the screen, in monitor coordinates.
  std::vector<Rect> changed_parts() {
    std::vector<Rect> parts;
    if (damage_ && damaged_) {
      // Taking the damage away re-arms the report; until then no new one comes.
      XDamageSubtract(display(), damage_, 0, damaged_region_);
    }
    if (read_all_) {
      parts.push_back(Rect{0, 0, area_.w, area_.h});
      foreign_ = true;
    } else if (damaged_) {
      parts = damaged_parts();
    }
    damaged_ = read_all_ = false;
    return parts;
  }

  // The damaged rectangles within the monitor (their bounding box when there are many);
  // notes whether any lies outside our own windows.
  std::vector<Rect> damaged_parts() {
    std::vector<Rect> parts;
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display(), damaged_region_, &count);
    Rect box;
    std::optional<std::vector<OwnWindow>> own;
    for (int i = 0; i < count; ++i) {
      Rect r =
          Rect{rects[i].x - area_.x, rects[i].y - area_.y, rects[i].width, rects[i].height}.clipped(
              area_.w, area_.h);
      if (r.empty()) continue;
      if (!foreign_) {
        if (!own) own = own_window_places(display(), root_);
        if (!inside_own(display(), root_, Rect{r.x + area_.x, r.y + area_.y, r.w, r.h}, *own)) {
          foreign_ = true;
        }
      }
      parts.push_back(r);
      box = box.united(r);
    }
    if (rects) XFree(rects);
    if (parts.size() > kMaxParts) parts.assign(1, box);
    return parts;
  }

  // Reads the parts into the picture; false when the server refused one.
  bool read_parts(const std::vector<Rect>& parts) {
    bool ok = true;
    for (const Rect& r : parts) {
      if (!reader_.grab(area_.x + r.x, area_.y + r.y, r.w, r.h, picture_->base_at(r.x, r.y),
                        picture_->stride(), bands_)) {
        ok = false;
      }
    }
    return ok;
  }

  // The pointer: redrawn when it moved, changed shape, or something changed under it. The
  // parts it covered and covers now join `parts`.
  PointerPlace place_pointer(std::vector<Rect>& parts) {
    PointerPlace place;
    if (!config_.shows_cursor) return place;
    if (shape_changed_) cursor_ = read_cursor(display());
    Window root_back = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    Rect now_at;
    if (XQueryPointer(display(), root_, &root_back, &child, &px, &py, &wx, &wy, &mask)) {
      place.left = px - area_.x - cursor_.xhot;
      place.top = py - area_.y - cursor_.yhot;
      now_at = Rect{place.left, place.top, cursor_.width, cursor_.height}.clipped(area_.w, area_.h);
    }
    const bool under = std::any_of(parts.begin(), parts.end(),
                                   [&](const Rect& r) { return r.intersects(now_at); });
    const bool moved = shape_changed_ || now_at != cursor_at_;
    if (moved || under) {
      // The pointer moved or changed: someone is at work, the full rate again.
      if (moved) foreign_ = true;
      if (!cursor_at_.empty()) parts.push_back(cursor_at_);  // what the old pointer covered
      if (!now_at.empty()) parts.push_back(now_at);
      place.draw = &cursor_;
      cursor_at_ = now_at;
    }
    shape_changed_ = false;
    return place;
  }

  // Sends the picture when it changed, or again when the repeat flag asks for it on a still
  // screen; t0 is when the pass began, t1 when the screen was read.
  void send_if_due(int64_t t0, int64_t t1) {
    const bool asked = repeat_.look();
    const bool repeat = !unsent_ && have_picture_ && repeat_.due(t0);
    if (!unsent_ && !repeat) return;  // a still screen: nothing goes out
    held_ = unsent_ && !foreign_ && !asked && t0 - last_sent_ < kOwnOnlyIntervalNs;
    if (held_) return;  // only our own windows changed: they go out a little later

    PixelBufferRef frame = pool_->take();
    not_before_ = t0 + thread_.interval_ns();
    if (!frame) return;  // every picture is still in flight: the change goes out later
    picture_->copy_to(*frame, bands_);
    frame->timing = FrameTiming{t1 - t0, monotonic_ns() - t1};
    unsent_ = false;
    foreign_ = false;
    last_sent_ = t0;
    repeat_.sent(t0);
    thread_.send(std::move(frame), t0);
  }

  CaptureThread& thread_;
  const StreamConfiguration& config_;
  DisplayPtr display_;
  Window root_ = 0;
  Monitor made_for_;
  Rect area_;  // the monitor's visible part, in root coordinates
  ScreenReader reader_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::optional<Picture> picture_;
  Bands bands_;

  int damage_event_ = 0, fixes_event_ = 0;
  Damage damage_ = 0;
  XserverRegion damaged_region_ = 0;

  bool damaged_ = true;   // a damage report came (at first: everything is new)
  bool read_all_ = true;  // read the whole monitor
  bool shape_changed_ = config_.shows_cursor;
  bool unsent_ = false;          // the picture changed since the last frame went out
  bool have_picture_ = false;    // something was ever drawn
  bool check_geometry_ = false;  // look at the monitor's geometry at once
  int64_t geometry_checked_at_ = 0;
  RepeatRequest repeat_;
  PointerShape cursor_;
  Rect cursor_at_;  // where the pointer was last drawn, in monitor coordinates
  // A known change is grabbed from `not_before_` on: one interval after the last frame went
  // out (or after a pass that could not finish). Without a known change the thread looks
  // again one interval after its last pass.
  int64_t not_before_ = 0;
  int64_t last_pass_ = 0;
  // Changes only inside our own windows since the last frame are held until
  // `last_sent_ + kOwnOnlyIntervalNs`; `foreign_` is set by any other change.
  bool foreign_ = false;
  bool held_ = false;
  int64_t last_sent_ = 0;
};

class X11ScreenCapture final : public ScreenCapturePlatform {
 public:
  void get_shareable_content(ContentHandler handler) override {
    // Asked on a queue of its own so that a server that does not answer cannot hold the
    // caller beyond its own time limit.
    queue_.post([handler = std::move(handler)] {
      if (wayland_session()) {
        handler(std::nullopt, std::string(kWaylandSession));
        return;
      }
      auto opened = open_display(kCapture);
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
    return std::make_unique<ThreadedCaptureStream>(
        filter, config, [](CaptureThread& thread) { MonitorGrab(thread).run(); });
  }

 private:
  SerialQueue queue_{"nivra.x11.content"};
};

}  // namespace

std::shared_ptr<ScreenCapturePlatform> make_screen_capture() {
  return std::make_shared<X11ScreenCapture>();
}

}  // namespace nivra::platform::x11

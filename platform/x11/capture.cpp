// Screen capture on X11: the RandR monitors are the displays. A stream follows its monitor's
// rectangle on its own thread, once per frame interval at most. The thread sleeps on its X
// connection: a damage report grabs at once when a frame may go out, else as soon as one may
// (FramePacing: changes only inside our own windows go out a few times a second and hold no
// other change back); on a still screen it looks once per interval at the pointer, the
// repeat flag and (less often) the monitor's geometry. XDamage says which parts of
// the screen changed, and only those are read (XShm, or GetImage without it) into a persistent
// picture of the screen; the pointer (XFixes shape, position polled) is drawn over it, and only the
// changed parts are scaled and converted to NV12 with libyuv (large parts in row bands on
// helper threads, so that a whole 4K screen fits in a frame interval). A picture goes out only when
// something changed, or, on a still screen, when the repeat flag asks for the last one again. A
// pool of queue-depth pictures bounds the frames in flight; when every picture is still held, the
// change waits for the next interval.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/common/capture_stream.h"
#include "platform/common/frame_pacing.h"
#include "platform/common/own_windows.h"
#include "platform/permissions.h"
#include "platform/x11/row_bands.h"
#include "platform/x11/screen_picture.h"
#include "platform/x11/screen_reader.h"
#include "platform/x11/x11.h"

namespace nivra::platform::x11 {
namespace {

// Damaged rectangles beyond this many are read as their bounding box.
constexpr std::size_t kMaxParts = 16;
// How often a stream looks whether its monitor moved, changed its size or went away.
constexpr int64_t kGeometryCheckNs = 500'000'000;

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
      : thread_(thread),
        config_(thread.config()),
        repeat_(config_.repeat_when),
        pacing_(thread.interval_ns()) {}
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
      // The monitor went away since the content was listed.
      thread_.fail(start_again_error("the display is not available"));
      return false;
    }
    // The display as the stream was made for: a later change of its place or size, or of the
    // screen under it, ends the stream.
    made_for_ = *monitor;
    made_for_.width = static_cast<int>(thread_.filter().display.width);
    made_for_.height = static_cast<int>(thread_.filter().display.height);
    area_ = visible_area(display(), *monitor);
    if (area_.empty()) {
      thread_.fail(start_again_error("the display is outside the screen"));
      return false;
    }
    if (auto error = reader_.create(display(), area_.w, area_.h)) {
      thread_.fail(std::move(*error));
      return false;
    }
    pool_ = thread_.make_pool();
    picture_.emplace(area_.w, area_.h, static_cast<uint32_t>(config_.width),
                     static_cast<uint32_t>(config_.height), reader_.target());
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
      return std::max(pacing_.earliest(false),
                      std::min(pacing_.earliest(true), last_pass_ + interval));
    }
    return seen || unsent_ ? std::max(pacing_.earliest(false), now) : last_pass_ + interval;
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
      pacing_.hold_until(t0 + thread_.interval_ns());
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
    const bool own_only = unsent_ && !foreign_ && !asked;
    held_ = own_only && t0 < pacing_.earliest(true);
    if (t0 < pacing_.earliest(own_only)) return;  // it goes out in its slot

    PixelBufferRef frame = pool_->take();
    if (!frame) {
      // Every picture is still in flight: the change goes out later.
      pacing_.hold_until(t0 + thread_.interval_ns());
      return;
    }
    picture_->copy_to(*frame, bands_);
    frame->timing = FrameTiming{t1 - t0, monotonic_ns() - t1};
    unsent_ = false;
    foreign_ = false;
    pacing_.sent(t0, own_only && !own_frames_take_whole_interval_for_testing().load(
                                     std::memory_order_relaxed));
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
  // A known change is grabbed once `pacing_` lets a frame go out. Without a known change the
  // thread looks again one interval after its last pass.
  FramePacing pacing_;
  int64_t last_pass_ = 0;
  // Changes only inside our own windows since the last frame are held until `pacing_` lets
  // such a frame go out; `foreign_` is set by any other change.
  bool foreign_ = false;
  bool held_ = false;
};

class X11ScreenCapture final : public ScreenCapturePlatform {
 public:
  void get_shareable_content(ContentHandler handler) override {
    // Asked on a queue of its own so that a server that does not answer cannot hold the
    // caller beyond its own time limit.
    queue_.post([handler = std::move(handler)] {
      if (wayland_session()) {
        handler(std::nullopt, permanent_error(std::string(kWaylandSession)));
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

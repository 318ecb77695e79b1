// Screen capture on wlroots desktops through wlr-screencopy: the outputs (named through
// xdg-output) are the displays. A stream runs on its own thread with a connection of its own
// and asks for one frame at a time into a shared-memory buffer, with copy_with_damage: the
// compositor answers the first request at once and later ones only once something changed,
// so a still screen costs nothing. The next request goes out one frame interval after the
// last one, which caps the frame rate. Each copy is scaled and converted to NV12 with libyuv
// and kept, so that a still screen can hand its last picture again when the repeat flag asks
// (a key frame on a still screen). The pointer is drawn by the compositor (overlay_cursor).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/common/capture_stream.h"
#include "platform/common/nv12_picture.h"
#include "platform/display.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/protocols/wlr-screencopy-unstable-v1.h"
#include "platform/wayland/wayland.h"

namespace nivra::platform::wayland {
namespace {

// Outputs larger than this are not captured (the buffer size comes from the compositor).
constexpr int kMaxSide = 16384;

// One shared-memory buffer the compositor copies the output into.
class ShmBuffer {
 public:
  ShmBuffer() = default;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;
  ~ShmBuffer() { reset(); }

  bool create(wl_shm* shm, uint32_t format, int width, int height, int stride) {
    reset();
    size_ = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    const int fd = memfd_create("nivra-screencopy", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(size_)) != 0) {
      close(fd);
      return false;
    }
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return false;
    }
    data_ = static_cast<uint8_t*>(map);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size_));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
    wl_shm_pool_destroy(pool);
    close(fd);
    format_ = format;
    width_ = width;
    height_ = height;
    stride_ = stride;
    return buffer_ != nullptr;
  }

  void reset() {
    if (buffer_) wl_buffer_destroy(buffer_);
    buffer_ = nullptr;
    if (data_) munmap(data_, size_);
    data_ = nullptr;
  }

  [[nodiscard]] bool fits(uint32_t format, int width, int height, int stride) const {
    return buffer_ && format == format_ && width == width_ && height == height_ &&
           stride == stride_;
  }
  [[nodiscard]] wl_buffer* buffer() const { return buffer_; }
  [[nodiscard]] const uint8_t* data() const { return data_; }
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  [[nodiscard]] int stride() const { return stride_; }
  [[nodiscard]] uint32_t format() const { return format_; }

 private:
  wl_buffer* buffer_ = nullptr;
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  uint32_t format_ = 0;
  int width_ = 0, height_ = 0, stride_ = 0;
};

// The state of the one frame request in flight.
struct FrameRequest {
  zwlr_screencopy_frame_v1* frame = nullptr;
  ShmBuffer* buffer = nullptr;
  wl_shm* shm = nullptr;
  bool has_shm_format = false;
  uint32_t format = 0;
  int width = 0, height = 0, stride = 0;
  bool y_invert = false;
  bool copying = false;
  bool ready = false;
  bool failed = false;

  // Starts the copy once the buffer's description is complete.
  void copy() {
    if (copying || failed) return;
    copying = true;
    if (!has_shm_format || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        stride < width * 4 ||
        (format != WL_SHM_FORMAT_XRGB8888 && format != WL_SHM_FORMAT_ARGB8888 &&
         format != WL_SHM_FORMAT_XBGR8888 && format != WL_SHM_FORMAT_ABGR8888)) {
      failed = true;
      return;
    }
    if (!buffer->fits(format, width, height, stride) &&
        !buffer->create(shm, format, width, height, stride)) {
      failed = true;
      return;
    }
    zwlr_screencopy_frame_v1_copy_with_damage(frame, buffer->buffer());
  }

  static void on_buffer(void* data, zwlr_screencopy_frame_v1* frame, uint32_t format,
                        uint32_t width, uint32_t height, uint32_t stride) {
    auto* r = static_cast<FrameRequest*>(data);
    r->has_shm_format = true;
    r->format = format;
    r->width = static_cast<int>(std::min<uint32_t>(width, kMaxSide + 1));
    r->height = static_cast<int>(std::min<uint32_t>(height, kMaxSide + 1));
    r->stride = static_cast<int>(std::min<uint32_t>(stride, (kMaxSide + 1) * 4));
    // Before version 3 the buffer event is the whole description.
    if (zwlr_screencopy_frame_v1_get_version(frame) < 3) r->copy();
  }
  static void on_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<FrameRequest*>(data)->y_invert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
  }
  static void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<FrameRequest*>(data)->ready = true;
  }
  static void on_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<FrameRequest*>(data)->failed = true;
  }
  static void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<FrameRequest*>(data)->copy();
  }

  static constexpr zwlr_screencopy_frame_v1_listener kListener = {
      on_buffer,
      on_flags,
      on_ready,
      on_failed,
      [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},
      [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
      on_buffer_done};
};

// The grab loop of one stream, on the stream's own thread, with a connection of its own.
class ScreencopyLoop {
 public:
  explicit ScreencopyLoop(CaptureThread& thread)
      : thread_(thread), config_(thread.config()), frames_(thread) {}
  ScreencopyLoop(const ScreencopyLoop&) = delete;
  ScreencopyLoop& operator=(const ScreencopyLoop&) = delete;

  void run() {
    if (!open() || !frames_.ready()) return;
    const int fd = wl_display_get_fd(connection_->display());
    for (;;) {
      if (thread_.stopping()) break;
      ended_ = output_change();
      if (ended_) break;
      const int64_t now = monotonic_ns();
      const std::optional<int64_t> t1 = collect(now);
      if (!t1) break;
      frames_.send_if_due(now, [now, t1 = *t1](bool) {
        return FrameTiming{t1 - now, monotonic_ns() - t1};
      });
      // The next copy is asked for once the last one went out and its interval passed.
      if (!request_.frame && !frames_.unsent() && now >= frames_.not_before()) ask();
      sleep(fd);
    }
    drop();
    if (ended_) thread_.end(*ended_);
  }

 private:
  // Opens the connection and finds the output; false once the failure is reported.
  bool open() {
    std::string error;
    connection_ = Connection::open(&error);
    if (!connection_) {
      thread_.fail(error);
      return false;
    }
    if (!connection_->screencopy_manager() || !connection_->shm()) {
      thread_.fail(std::string(kNoScreencopy));
      return false;
    }
    const ShareableDisplay& display = thread_.filter().display;
    for (const auto& o : connection_->outputs()) {
      if (o.id == display.display_id) made_for_ = o;
    }
    output_proxy_ = connection_->output_proxy(display.display_id);
    if (!made_for_ || !output_proxy_) {
      thread_.fail(start_again_error("the display is not available"));
      return false;
    }
    if (made_for_->width != display.width || made_for_->height != display.height) {
      thread_.fail(start_again_error("the display changed its size"));
      return false;
    }
    return true;
  }

  // Why the stream cannot go on, if the compositor went away or the output's size is no
  // longer the one the stream was made for.
  std::optional<StreamEnd> output_change() {
    if (!connection_->dispatch_pending()) return StreamEnd::display_gone;
    bool found = false;
    std::optional<StreamEnd> ended;
    for (const auto& o : connection_->outputs()) {
      if (o.id != made_for_->id) continue;
      found = true;
      if (o.width != made_for_->width || o.height != made_for_->height) {
        ended = StreamEnd::display_changed;
      }
    }
    if (!found) return StreamEnd::display_gone;
    return ended;
  }

  // Takes in the copy in flight once it is done; returns when the picture was brought up to
  // date (`now` when it was not), nothing when copies keep failing and the stream ends.
  std::optional<int64_t> collect(int64_t now) {
    if (request_.frame && request_.ready) {
      const bool rgb =
          buffer_.format() == WL_SHM_FORMAT_XBGR8888 || buffer_.format() == WL_SHM_FORMAT_ABGR8888;
      frames_.update(buffer_.data(), buffer_.stride(), buffer_.width(), buffer_.height(), rgb,
                     request_.y_invert);
      failures_ = 0;
      drop();
      return monotonic_ns();
    }
    if (request_.frame && request_.failed) {
      drop();
      if (++failures_ >= 3) {
        ended_ = StreamEnd::display_changed;
        return std::nullopt;
      }
    }
    return now;
  }

  // Sleeps until the compositor says something, a stop, the next request or the next look.
  void sleep(int fd) {
    int64_t due = frames_.last_look() + thread_.interval_ns();
    if (!request_.frame || frames_.unsent()) due = std::min(due, frames_.not_before());
    const int64_t wait = std::max<int64_t>(0, due - monotonic_ns());
    wl_display_flush(connection_->display());
    thread_.wait(fd, wait);
  }

  void ask() {
    request_ = FrameRequest{};
    request_.buffer = &buffer_;
    request_.shm = connection_->shm();
    request_.frame = zwlr_screencopy_manager_v1_capture_output(
        connection_->screencopy_manager(), config_.shows_cursor ? 1 : 0, output_proxy_);
    zwlr_screencopy_frame_v1_add_listener(request_.frame, &FrameRequest::kListener, &request_);
    wl_display_flush(connection_->display());
  }

  void drop() {
    if (request_.frame) zwlr_screencopy_frame_v1_destroy(request_.frame);
    request_.frame = nullptr;
  }

  CaptureThread& thread_;
  const StreamConfiguration& config_;
  std::unique_ptr<Connection> connection_;
  std::optional<Output> made_for_;
  wl_output* output_proxy_ = nullptr;
  ShmBuffer buffer_;
  FrameRequest request_;

  PictureFrames frames_;
  int failures_ = 0;
  std::optional<StreamEnd> ended_;
};

class ScreencopyCapture final : public ScreenCapturePlatform {
 public:
  void get_shareable_content(ContentHandler handler) override {
    queue_.post([handler = std::move(handler)] {
      std::string error;
      auto connection = Connection::open(&error);
      if (!connection) {
        handler(std::nullopt, error);
        return;
      }
      if (!connection->screencopy_manager()) {
        handler(std::nullopt, std::string(kNoScreencopy));
        return;
      }
      handler(connection->displays(), std::nullopt);
    });
  }

  std::unique_ptr<CaptureStream> make_stream(const ContentFilter& filter,
                                             const StreamConfiguration& config) override {
    return std::make_unique<ThreadedCaptureStream>(
        filter, config, [](CaptureThread& thread) { ScreencopyLoop(thread).run(); });
  }

 private:
  SerialQueue queue_{"nivra.wayland.content"};
};

}  // namespace

std::shared_ptr<ScreenCapturePlatform> make_screen_capture() {
  return std::make_shared<ScreencopyCapture>();
}

std::optional<std::string> screencopy_missing() {
  std::string error;
  auto connection = Connection::open(&error);
  if (!connection) return error;
  if (!connection->screencopy_manager() || !connection->shm()) return std::string(kNoScreencopy);
  return std::nullopt;
}

}  // namespace nivra::platform::wayland

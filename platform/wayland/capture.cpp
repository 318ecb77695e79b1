// Screen capture on wlroots desktops through wlr-screencopy: the outputs (named through
// xdg-output) are the displays. A stream runs on its own thread with a connection of its own
// and asks for one frame at a time into a shared-memory buffer, with copy_with_damage: the
// compositor answers the first request at once and later ones only once something changed,
// so a still screen costs nothing. The next request goes out one frame interval after the
// last one, which caps the frame rate. Each copy is scaled and converted to NV12 with libyuv
// and kept, so that a still screen can hand its last picture again when the repeat flag asks
// (a key frame on a still screen). The pointer is drawn by the compositor (overlay_cursor).
#include <fcntl.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/protocols/wlr-screencopy-unstable-v1.h"
#include "platform/wayland/wayland.h"

namespace nivra::platform::wayland {
namespace {

__extension__ typedef __int128 Int128;

// A key frame asked for again while the flag stays set goes out at most this often.
constexpr int64_t kRepeatAgainNs = 250'000'000;
constexpr std::chrono::milliseconds kStopWait{250};
// Outputs larger than this are not captured (the buffer size comes from the compositor).
constexpr int kMaxSide = 16384;

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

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

// The last picture at the output size, in NV12.
class Picture {
 public:
  Picture(uint32_t out_w, uint32_t out_h)
      : out_w_(static_cast<int>(out_w)),
        out_h_(static_cast<int>(out_h)),
        nv12_(static_cast<std::size_t>(out_w) * out_h * 3 / 2) {}

  void update(const ShmBuffer& shot, bool y_invert) {
    const uint8_t* src = shot.data();
    int stride = shot.stride();
    if (shot.format() == WL_SHM_FORMAT_XBGR8888 || shot.format() == WL_SHM_FORMAT_ABGR8888) {
      swapped_.resize(static_cast<std::size_t>(shot.width()) * shot.height() * 4);
      libyuv::ABGRToARGB(src, stride, swapped_.data(), shot.width() * 4, shot.width(),
                         shot.height());
      src = swapped_.data();
      stride = shot.width() * 4;
    }
    // A negative height reads the rows bottom up.
    int height = shot.height();
    if (y_invert) {
      src += static_cast<std::ptrdiff_t>(stride) * (height - 1);
      stride = -stride;
    }
    if (shot.width() != out_w_ || shot.height() != out_h_) {
      scaled_.resize(static_cast<std::size_t>(out_w_) * out_h_ * 4);
      libyuv::ARGBScale(src, stride, shot.width(), height, scaled_.data(), out_w_ * 4, out_w_,
                        out_h_, libyuv::kFilterBilinear);
      src = scaled_.data();
      stride = out_w_ * 4;
    }
    uint8_t* y_plane = nv12_.data();
    uint8_t* uv_plane = nv12_.data() + static_cast<std::size_t>(out_w_) * out_h_;
    libyuv::ARGBToNV12(src, stride, y_plane, out_w_, uv_plane, out_w_, out_w_, out_h_);
  }

  void copy_to(PixelBuffer& out) const {
    const std::size_t luma = static_cast<std::size_t>(out_w_) * out_h_;
    std::memcpy(out.plane(0), nv12_.data(), luma);
    std::memcpy(out.plane(1), nv12_.data() + luma, luma / 2);
  }

 private:
  int out_w_, out_h_;
  std::vector<uint8_t> nv12_;
  std::vector<uint8_t> swapped_;
  std::vector<uint8_t> scaled_;
};

struct StreamState {
  StreamState(ContentFilter f, StreamConfiguration c) : filter(std::move(f)), config(c) {}
  const ContentFilter filter;
  const StreamConfiguration config;
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  bool finished = false;
  bool stopping = false;
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~StreamState() {
    if (wake_fd >= 0) close(wake_fd);
  }
  void wake_thread() const {
    if (wake_fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd, &one, sizeof one);
  }
};

class ScreencopyStream final : public CaptureStream {
 public:
  ScreencopyStream(ContentFilter filter, StreamConfiguration config)
      : state_(std::make_shared<StreamState>(std::move(filter), config)) {}

  ~ScreencopyStream() override {
    stop_capture();
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return;
    state_->wake.wait_for(lock, kStopWait, [&] { return state_->finished; });
  }

  std::optional<std::string> add_stream_output(std::shared_ptr<StreamOutput> output, int64_t type,
                                               std::shared_ptr<SerialQueue> queue) override {
    const auto& config = state_->config;
    if (type != kOutputScreen) return "only screen output is available";
    if (!output || !queue) return "an output and a queue are required";
    if (config.pixel_format != kPixelFormat420v) return "the pixel format is not supported";
    if (config.width < 2 || config.height < 2 || config.width % 2 || config.height % 2 ||
        config.width > 16384 || config.height > 16384) {
      return "the output size is not supported";
    }
    std::lock_guard lock(state_->mutex);
    if (state_->output) return "the stream already has a screen output";
    state_->output = std::move(output);
    state_->queue = std::move(queue);
    return std::nullopt;
  }

  void start_capture(std::function<void(std::optional<std::string>)> done) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->output) {
      done("the stream has no output");
      return;
    }
    if (state_->started || state_->stopping) {
      done("the stream was already started");
      return;
    }
    state_->started = true;
    std::thread([state = state_, done = std::move(done)]() mutable {
      run(*state, std::move(done));
      {
        std::lock_guard finished_lock(state->mutex);
        state->finished = true;
      }
      state->wake.notify_all();
    }).detach();
  }

  void stop_capture() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      state_->output.reset();
      state_->queue.reset();
    }
    state_->wake.notify_all();
    state_->wake_thread();
  }

 private:
  static void run(StreamState& state, std::function<void(std::optional<std::string>)> done) {
    const auto& config = state.config;
    std::string error;
    auto connection = Connection::open(&error);
    if (!connection) {
      done(error);
      return;
    }
    if (!connection->screencopy_manager() || !connection->shm()) {
      done(std::string(kNoScreencopy));
      return;
    }
    const uint32_t id = state.filter.display.display_id;
    std::optional<Output> made_for;
    for (const auto& o : connection->outputs()) {
      if (o.id == id) made_for = o;
    }
    wl_output* output_proxy = connection->output_proxy(id);
    if (!made_for || !output_proxy) {
      done("the display is not available");
      return;
    }
    if (made_for->width != state.filter.display.width ||
        made_for->height != state.filter.display.height) {
      done("the display changed its size");
      return;
    }

    int64_t interval = 1'000'000'000 / 60;
    const MediaTime& mfi = config.minimum_frame_interval;
    if (mfi.timescale > 0 && mfi.value > 0) {
      interval =
          static_cast<int64_t>(static_cast<Int128>(mfi.value) * 1'000'000'000 / mfi.timescale);
    }
    const auto out_w = static_cast<uint32_t>(config.width);
    const auto out_h = static_cast<uint32_t>(config.height);
    auto pool = PixelBufferPool::make(out_w, out_h,
                                      static_cast<std::size_t>(std::max(1, config.queue_depth)));
    Picture picture(out_w, out_h);
    ShmBuffer buffer;

    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
    {
      std::lock_guard lock(state.mutex);
      output = state.output;
      queue = state.queue;
    }
    if (!output || !queue) return;
    done(std::nullopt);

    FrameRequest request;
    auto ask = [&] {
      request = FrameRequest{};
      request.buffer = &buffer;
      request.shm = connection->shm();
      request.frame = zwlr_screencopy_manager_v1_capture_output(
          connection->screencopy_manager(), config.shows_cursor ? 1 : 0, output_proxy);
      zwlr_screencopy_frame_v1_add_listener(request.frame, &FrameRequest::kListener, &request);
      wl_display_flush(connection->display());
    };
    auto drop = [&] {
      if (request.frame) zwlr_screencopy_frame_v1_destroy(request.frame);
      request.frame = nullptr;
    };

    bool unsent = false;
    bool have_picture = false;
    bool flag_cleared = true;
    int64_t asked_at = 0;
    int64_t not_before = 0;  // the next frame request goes out from here on
    int64_t last_look = monotonic_ns();
    int failures = 0;
    const int fd = wl_display_get_fd(connection->display());
    std::optional<StreamEnd> ended;
    for (;;) {
      {
        std::lock_guard lock(state.mutex);
        if (state.stopping) break;
      }
      if (!connection->dispatch_pending()) {
        ended = StreamEnd::display_gone;  // the compositor went away
        break;
      }
      // The output's place and size as the stream was made for them.
      bool found = false;
      for (const auto& o : connection->outputs()) {
        if (o.id != id) continue;
        found = true;
        if (o.width != made_for->width || o.height != made_for->height) {
          ended = StreamEnd::display_changed;
        }
      }
      if (!found) ended = StreamEnd::display_gone;
      if (ended) break;

      const int64_t now = monotonic_ns();
      int64_t t1 = now;
      if (request.frame && request.ready) {
        picture.update(buffer, request.y_invert);
        t1 = monotonic_ns();
        unsent = have_picture = true;
        failures = 0;
        drop();
      } else if (request.frame && request.failed) {
        drop();
        if (++failures >= 3) {
          ended = StreamEnd::display_changed;
          break;
        }
      }

      const bool asked = config.repeat_when && config.repeat_when->load(std::memory_order_relaxed);
      if (!asked) flag_cleared = true;
      const bool look = now - last_look >= interval;
      const bool repeat = look && !unsent && have_picture && asked &&
                          (flag_cleared || now - asked_at >= kRepeatAgainNs);
      if (look) last_look = now;
      // A change goes out no sooner than one interval after the last frame.
      if ((unsent && now >= not_before) || repeat) {
        if (PixelBufferRef frame = pool->take()) {
          picture.copy_to(*frame);
          frame->timing = FrameTiming{t1 - now, monotonic_ns() - t1};
          unsent = false;
          not_before = now + interval;
          if (asked) {
            flag_cleared = false;
            asked_at = now;
          }
          SampleBuffer sample{std::move(frame), MediaTime::make(now, 1'000'000'000)};
          queue->post([output, sample = std::move(sample)] {
            output->stream_did_output(sample, kOutputScreen);
          });
        } else {
          not_before = now + interval;  // every picture is still in flight: try again then
        }
      }

      // The next copy is asked for once the last one went out and its interval passed.
      if (!request.frame && !unsent && now >= not_before) ask();

      // Sleep until the compositor says something, a stop, the next request or the next look.
      int64_t due = last_look + interval;
      if (!request.frame || unsent) due = std::min(due, not_before);
      const int64_t wait = std::max<int64_t>(0, due - monotonic_ns());
      timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                       static_cast<long>(wait % 1'000'000'000)};
      wl_display_flush(connection->display());
      pollfd fds[2] = {{fd, POLLIN, 0}, {state.wake_fd, POLLIN, 0}};
      const int ready = ppoll(fds, state.wake_fd >= 0 ? 2 : 1, &timeout, nullptr);
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] auto got = read(state.wake_fd, &count, sizeof count);
      }
    }
    drop();
    if (ended) queue->post([output, why = *ended] { output->stream_did_stop(why); });
  }

  std::shared_ptr<StreamState> state_;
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
      ShareableContent content;
      for (const auto& o : connection->outputs()) {
        content.displays.push_back(ShareableDisplay{o.id, o.width, o.height});
      }
      handler(std::move(content), std::nullopt);
    });
  }

  std::unique_ptr<CaptureStream> make_stream(const ContentFilter& filter,
                                             const StreamConfiguration& config) override {
    return std::make_unique<ScreencopyStream>(filter, config);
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

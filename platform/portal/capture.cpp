// Screen capture through the ScreenCast portal: the displays are the compositor's outputs (so
// their ids match the ones input uses), and a stream starts the portal session, which may show
// the desktop's dialog, then reads the shared monitor's PipeWire stream with GStreamer's
// pipewiresrc on a thread of its own. The compositor sends a frame only when something changed;
// each is scaled and converted to NV12 with libyuv and kept, so that a still screen can hand
// its last picture again when the repeat flag asks (a key frame on a still screen). The
// pointer is drawn into the frames where the desktop offers that.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/portal/node_watch.h"
#include "platform/portal/portal.h"
#include "platform/portal/session.h"
#include "platform/wayland/connection.h"

namespace nivra::platform::portal {
namespace {

__extension__ typedef __int128 Int128;

constexpr int64_t kRepeatAgainNs = 250'000'000;
constexpr std::chrono::milliseconds kStopWait{250};
constexpr int kMaxSide = 16384;
constexpr int64_t kLookNs = 50'000'000;

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The last picture at the output size, in NV12.
class Picture {
 public:
  Picture(int out_w, int out_h)
      : out_w_(out_w), out_h_(out_h), nv12_(static_cast<std::size_t>(out_w) * out_h * 3 / 2) {}

  // From a mapped frame of 4 bytes per pixel; false for frames that cannot be used.
  bool update(const uint8_t* src, int stride, int width, int height, bool rgb_order) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || stride < width * 4) {
      return false;
    }
    if (rgb_order) {
      swapped_.resize(static_cast<std::size_t>(width) * height * 4);
      libyuv::ABGRToARGB(src, stride, swapped_.data(), width * 4, width, height);
      src = swapped_.data();
      stride = width * 4;
    }
    if (width != out_w_ || height != out_h_) {
      scaled_.resize(static_cast<std::size_t>(out_w_) * out_h_ * 4);
      libyuv::ARGBScale(src, stride, width, height, scaled_.data(), out_w_ * 4, out_w_, out_h_,
                        libyuv::kFilterBilinear);
      src = scaled_.data();
      stride = out_w_ * 4;
    }
    uint8_t* y_plane = nv12_.data();
    uint8_t* uv_plane = nv12_.data() + static_cast<std::size_t>(out_w_) * out_h_;
    libyuv::ARGBToNV12(src, stride, y_plane, out_w_, uv_plane, out_w_, out_w_, out_h_);
    return true;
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

// The portal session the streams share: started by the first stream, closed when the last
// one is gone.
class SharedSession {
 public:
  explicit SharedSession(std::filesystem::path token_file) : token_file_(std::move(token_file)) {}

  Result<std::shared_ptr<Session>, std::string> acquire(const std::atomic<bool>* cancel) {
    std::lock_guard start_lock(start_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (auto s = session_.lock()) return s;
    }
    auto started = Session::start(Session::Options{true, token_file_}, cancel);
    if (!started.ok()) return started;
    std::lock_guard lock(mutex_);
    session_ = started.value();
    return started;
  }

 private:
  const std::filesystem::path token_file_;
  std::mutex start_mutex_;
  std::mutex mutex_;
  std::weak_ptr<Session> session_;
};

struct GstUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};

struct StreamState {
  StreamState(ContentFilter f, StreamConfiguration c, std::shared_ptr<SharedSession> s)
      : filter(std::move(f)), config(std::move(c)), shared(std::move(s)) {}
  const ContentFilter filter;
  const StreamConfiguration config;
  const std::shared_ptr<SharedSession> shared;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> cancel{false};
  bool started = false;
  bool finished = false;
  bool stopping = false;
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  // For tests: PipeWire connections and a node to read, in place of a portal session's.
  std::function<int()> given_remote;
  uint32_t given_node = 0;
};

// The portal stream of a display: the one at its place, else the only one.
std::optional<PortalStream> stream_for(const std::vector<PortalStream>& streams,
                                       const ShareableDisplay& display) {
  auto connection = wayland::Connection::open(nullptr);
  if (connection) {
    for (const auto& o : connection->outputs()) {
      if (o.id != display.display_id) continue;
      for (const auto& s : streams) {
        if (s.position && s.position->first == o.x && s.position->second == o.y) return s;
      }
    }
  }
  if (streams.size() == 1) return streams.front();
  return std::nullopt;
}

class PortalStreamCapture final : public CaptureStream {
 public:
  PortalStreamCapture(ContentFilter filter, StreamConfiguration config,
                      std::shared_ptr<SharedSession> shared)
      : state_(std::make_shared<StreamState>(std::move(filter), std::move(config),
                                             std::move(shared))) {}
  PortalStreamCapture(ContentFilter filter, StreamConfiguration config,
                      std::function<int()> open_remote, uint32_t node)
      : state_(std::make_shared<StreamState>(std::move(filter), std::move(config), nullptr)) {
    state_->given_remote = std::move(open_remote);
    state_->given_node = node;
  }

  ~PortalStreamCapture() override {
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
        config.width > kMaxSide || config.height > kMaxSide) {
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
    state_->cancel = true;
    state_->wake.notify_all();
  }

 private:
  static void run(StreamState& state, std::function<void(std::optional<std::string>)> done) {
    if (!state.shared) {
      read_frames(state, std::move(done), state.given_remote, state.given_node);
      return;
    }
    // Held while the stream runs: the session ends with the last stream.
    auto acquired = state.shared->acquire(&state.cancel);
    if (!acquired.ok()) {
      done(acquired.error());
      return;
    }
    std::shared_ptr<Session> session = acquired.value();
    const auto chosen = stream_for(session->streams(), state.filter.display);
    if (!chosen) {
      done("the display is not available");
      return;
    }
    read_frames(
        state, std::move(done), [&session] { return session->open_pipewire_remote(); },
        chosen->node);
  }

  // Reads the PipeWire stream `node` through connections that `open_remote` makes: one for
  // the frames, one to see the node go.
  static void read_frames(StreamState& state, std::function<void(std::optional<std::string>)> done,
                          const std::function<int()>& open_remote, uint32_t node) {
    const int fd = open_remote ? open_remote() : -1;
    if (fd < 0) {
      done("this desktop gave no connection to its screen stream");
      return;
    }
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } fd_closer{fd};
    auto watch = NodeWatch::start(open_remote(), node);
    if (!watch) {
      done("this desktop gave no connection to its screen stream");
      return;
    }
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    std::unique_ptr<GstElement, GstUnref> pipeline(
        gst_parse_launch("pipewiresrc name=src always-copy=true ! "
                         "video/x-raw,format=(string){BGRx,BGRA,RGBx,RGBA} ! "
                         "appsink name=sink max-buffers=2 drop=true sync=false",
                         &error));
    if (!pipeline) {
      std::string text = error ? error->message : "no pipeline";
      g_clear_error(&error);
      done("the screen stream could not be read: " + text);
      return;
    }
    g_clear_error(&error);
    std::unique_ptr<GstElement, GstUnref> src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    std::unique_ptr<GstElement, GstUnref> sink(
        gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    const std::string path = std::to_string(node);
    // Without this, a stream whose monitor stream went away waits for another one, silently.
    GstStructure* props =
        gst_structure_new("props", "node.dont-reconnect", G_TYPE_STRING, "true", nullptr);
    g_object_set(src.get(), "fd", fd, "path", path.c_str(), "stream-properties", props, nullptr);
    gst_structure_free(props);
    std::unique_ptr<GstBus, GstUnref> bus(gst_element_get_bus(pipeline.get()));
    struct Stopper {
      GstElement* p;
      ~Stopper() { gst_element_set_state(p, GST_STATE_NULL); }
    } stopper{pipeline.get()};
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      done("the screen stream could not be read");
      return;
    }

    const auto& config = state.config;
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
    Picture picture(static_cast<int>(out_w), static_cast<int>(out_h));

    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
    {
      std::lock_guard lock(state.mutex);
      output = state.output;
      queue = state.queue;
    }
    if (!output || !queue) return;
    done(std::nullopt);

    bool unsent = false;
    bool have_picture = false;
    bool flag_cleared = true;
    int64_t asked_at = 0;
    int64_t not_before = 0;
    int64_t last_look = monotonic_ns();
    int64_t t0 = 0, t1 = 0;
    std::optional<StreamEnd> ended;
    for (;;) {
      {
        std::lock_guard lock(state.mutex);
        if (state.stopping) break;
      }
      while (GstMessage* m = gst_bus_pop_filtered(
                 bus.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
        gst_message_unref(m);
        ended = StreamEnd::display_gone;  // the session or the monitor went away
      }
      if (watch->gone()) ended = StreamEnd::display_gone;
      if (ended) break;

      // Wait for a frame until the next send or look is due.
      int64_t now = monotonic_ns();
      int64_t due = last_look + std::min(interval, kLookNs);
      if (unsent) due = std::min(due, not_before);
      const int64_t wait = std::clamp<int64_t>(due - now, 0, kLookNs);
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()),
                                                           static_cast<GstClockTime>(wait))) {
        t0 = monotonic_ns();
        GstVideoInfo info;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstCaps* caps = gst_sample_get_caps(sample);
        GstVideoFrame frame;
        if (buffer && caps && gst_video_info_from_caps(&info, caps) &&
            gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
          const auto format = GST_VIDEO_INFO_FORMAT(&info);
          const bool rgb = format == GST_VIDEO_FORMAT_RGBx || format == GST_VIDEO_FORMAT_RGBA;
          if (picture.update(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                             GST_VIDEO_FRAME_HEIGHT(&frame), rgb)) {
            unsent = have_picture = true;
          }
          gst_video_frame_unmap(&frame);
        }
        t1 = monotonic_ns();
        gst_sample_unref(sample);
      }

      now = monotonic_ns();
      const bool asked = config.repeat_when && config.repeat_when->load(std::memory_order_relaxed);
      if (!asked) flag_cleared = true;
      const bool look = now - last_look >= interval;
      const bool repeat = look && !unsent && have_picture && asked &&
                          (flag_cleared || now - asked_at >= kRepeatAgainNs);
      if (look) last_look = now;
      if ((unsent && now >= not_before) || repeat) {
        if (PixelBufferRef out = pool->take()) {
          picture.copy_to(*out);
          // The frame arrives ready: all of its time here is the conversion.
          out->timing = unsent ? FrameTiming{0, t1 - t0} : FrameTiming{0, 0};
          unsent = false;
          not_before = now + interval;
          if (asked) {
            flag_cleared = false;
            asked_at = now;
          }
          SampleBuffer sample{std::move(out), MediaTime::make(now, 1'000'000'000)};
          queue->post([output, sample = std::move(sample)] {
            output->stream_did_output(sample, kOutputScreen);
          });
        } else {
          not_before = now + interval;  // every picture is still in flight: try again then
        }
      }
    }
    if (ended) queue->post([output, why = *ended] { output->stream_did_stop(why); });
  }

  std::shared_ptr<StreamState> state_;
};

class PortalCapture final : public ScreenCapturePlatform {
 public:
  explicit PortalCapture(std::filesystem::path token_file)
      : shared_(std::make_shared<SharedSession>(std::move(token_file))) {}

  void get_shareable_content(ContentHandler handler) override {
    queue_.post([handler = std::move(handler)] {
      if (auto missing = screencast_missing()) {
        handler(std::nullopt, *missing);
        return;
      }
      std::string error;
      auto connection = wayland::Connection::open(&error);
      if (!connection) {
        handler(std::nullopt, error);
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
    return std::make_unique<PortalStreamCapture>(filter, config, shared_);
  }

 private:
  std::shared_ptr<SharedSession> shared_;
  SerialQueue queue_{"nivra.portal.content"};
};

}  // namespace

std::unique_ptr<CaptureStream> make_stream_for_testing(std::function<int()> open_remote,
                                                       uint32_t node, const ContentFilter& filter,
                                                       const StreamConfiguration& config) {
  return std::make_unique<PortalStreamCapture>(filter, config, std::move(open_remote), node);
}

std::shared_ptr<ScreenCapturePlatform> make_screen_capture(std::filesystem::path token_file) {
  return std::make_shared<PortalCapture>(std::move(token_file));
}

}  // namespace nivra::platform::portal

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
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/common/capture_stream.h"
#include "platform/common/nv12_picture.h"
#include "platform/portal/node_watch.h"
#include "platform/portal/portal.h"
#include "platform/portal/session.h"
#include "platform/wayland/connection.h"

namespace nivra::platform::portal {
namespace {

// The longest wait for a frame: the stop, the repeat flag and the stream's end are looked at
// at least this often.
constexpr int64_t kLookNs = 50'000'000;

// The portal session the streams share: started by the first stream, closed when the last
// one is gone. A stream that wants input and one that does not have sessions of their own: a
// screen-only session asks the desktop for the screen alone, whose grant it keeps.
class SharedSession {
 public:
  explicit SharedSession(std::filesystem::path token_file) : token_file_(std::move(token_file)) {}

  Result<std::shared_ptr<Session>, Error> acquire(bool input, const std::atomic<bool>* cancel) {
    std::lock_guard start_lock(start_mutex_);
    {
      std::lock_guard lock(mutex_);
      auto s = session_.lock();
      if (s && s->asked_input() == input) return s;
    }
    auto started = Session::start(Session::Options{input, token_for(input)}, cancel);
    if (!started.ok()) return started;
    std::lock_guard lock(mutex_);
    session_ = started.value();
    return started;
  }

 private:
  [[nodiscard]] std::filesystem::path token_for(bool input) const {
    if (!input || token_file_.empty()) return token_file_;
    return token_file_.parent_path() / std::string(kInputTokenFileName);
  }

  const std::filesystem::path token_file_;
  std::mutex start_mutex_;
  std::mutex mutex_;
  std::weak_ptr<Session> session_;
};

struct GstUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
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

// The grab loop of one stream: reads the PipeWire stream `node` through connections that
// `open_remote` makes (one for the frames, one to see the node go), and tells `on_size` the
// size of its pictures as they come.
class PipeWireLoop {
 public:
  using SizeCallback = std::function<void(int width, int height)>;
  PipeWireLoop(CaptureThread& thread, const std::function<int()>& open_remote, uint32_t node,
               SizeCallback on_size = nullptr)
      : thread_(thread),
        open_remote_(open_remote),
        node_(node),
        on_size_(std::move(on_size)),
        frames_(thread) {}
  PipeWireLoop(const PipeWireLoop&) = delete;
  PipeWireLoop& operator=(const PipeWireLoop&) = delete;
  ~PipeWireLoop() {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  void run() {
    if (!open() || !frames_.ready()) return;
    std::optional<StreamEnd> ended;
    for (;;) {
      if (thread_.stopping()) break;
      ended = stream_end();
      if (ended) break;
      pull();
      // The frame arrives ready: all of its time here is the conversion.
      frames_.send_if_due(monotonic_ns(), [this](bool changed) {
        return changed ? FrameTiming{0, t1_ - t0_} : FrameTiming{0, 0};
      });
    }
    if (ended) thread_.end(*ended);
  }

 private:
  // Connects to the node and sets the pipeline playing; false once the failure is reported.
  bool open() {
    fd_.fd = open_remote_ ? open_remote_() : -1;
    if (fd_.fd < 0) {
      thread_.fail("this desktop gave no connection to its screen stream");
      return false;
    }
    watch_ = NodeWatch::start(open_remote_(), node_);
    if (!watch_) {
      thread_.fail("this desktop gave no connection to its screen stream");
      return false;
    }
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    pipeline_.reset(
        gst_parse_launch("pipewiresrc name=src always-copy=true ! "
                         "video/x-raw,format=(string){BGRx,BGRA,RGBx,RGBA} ! "
                         "appsink name=sink max-buffers=2 drop=true sync=false",
                         &error));
    if (!pipeline_) {
      std::string text = error ? error->message : "no pipeline";
      g_clear_error(&error);
      thread_.fail("the screen stream could not be read: " + text);
      return false;
    }
    g_clear_error(&error);
    std::unique_ptr<GstElement, GstUnref> src(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
    sink_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    const std::string path = std::to_string(node_);
    // Without this, a stream whose monitor stream went away waits for another one, silently.
    GstStructure* props =
        gst_structure_new("props", "node.dont-reconnect", G_TYPE_STRING, "true", nullptr);
    g_object_set(src.get(), "fd", fd_.fd, "path", path.c_str(), "stream-properties", props,
                 nullptr);
    gst_structure_free(props);
    bus_.reset(gst_element_get_bus(pipeline_.get()));
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      thread_.fail("the screen stream could not be read");
      return false;
    }
    return true;
  }

  // Why the stream cannot go on: the session or the monitor went away.
  std::optional<StreamEnd> stream_end() {
    std::optional<StreamEnd> ended;
    while (GstMessage* m = gst_bus_pop_filtered(
               bus_.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
      gst_message_unref(m);
      ended = StreamEnd::display_gone;
    }
    if (watch_->gone()) ended = StreamEnd::display_gone;
    return ended;
  }

  // Waits for a frame until the next send or look is due, and takes it in.
  void pull() {
    const int64_t now = monotonic_ns();
    int64_t due = frames_.last_look() + std::min(thread_.interval_ns(), kLookNs);
    if (frames_.unsent()) due = std::min(due, frames_.not_before());
    const int64_t wait = std::clamp<int64_t>(due - now, 0, kLookNs);
    GstSample* sample =
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), static_cast<GstClockTime>(wait));
    if (!sample) return;
    t0_ = monotonic_ns();
    take_in(sample);
    t1_ = monotonic_ns();
    gst_sample_unref(sample);
  }

  // Brings the picture up to date from `sample`; false for a sample that cannot be used.
  bool take_in(GstSample* sample) {
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    GstVideoFrame frame;
    if (!buffer || !caps || !gst_video_info_from_caps(&info, caps) ||
        !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
      return false;
    }
    const auto format = GST_VIDEO_INFO_FORMAT(&info);
    const std::pair<int, int> size{GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame)};
    if (on_size_ && size != size_) on_size_(size.first, size.second);
    size_ = size;
    const bool rgb = format == GST_VIDEO_FORMAT_RGBx || format == GST_VIDEO_FORMAT_RGBA;
    const bool updated =
        frames_.update(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                       GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                       GST_VIDEO_FRAME_HEIGHT(&frame), rgb);
    gst_video_frame_unmap(&frame);
    return updated;
  }

  CaptureThread& thread_;
  const std::function<int()>& open_remote_;
  const uint32_t node_;
  const SizeCallback on_size_;
  std::pair<int, int> size_{0, 0};
  // The pipeline goes before the watch, and both before the frames' connection.
  struct FdCloser {
    int fd = -1;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } fd_;
  std::unique_ptr<NodeWatch> watch_;
  std::unique_ptr<GstElement, GstUnref> pipeline_;
  std::unique_ptr<GstElement, GstUnref> sink_;
  std::unique_ptr<GstBus, GstUnref> bus_;

  PictureFrames frames_;
  int64_t t0_ = 0, t1_ = 0;  // when the last sample's conversion began and ended
};

// The grab loop of a stream of the shared portal session: starts the session (or joins the
// running one), which may show the desktop's dialog, and reads the display's stream.
void run_session_stream(CaptureThread& thread, SharedSession& shared) {
  // Held while the stream runs: the session ends with the last stream.
  auto acquired = shared.acquire(thread.config().with_input, thread.stop_flag());
  if (!acquired.ok()) {
    thread.fail(acquired.error());
    return;
  }
  std::shared_ptr<Session> session = acquired.value();
  const auto chosen = stream_for(session->streams(), thread.filter().display);
  if (!chosen) {
    thread.fail("the display is not available");
    return;
  }
  const std::function<int()> open_remote = [&session] { return session->open_pipewire_remote(); };
  PipeWireLoop(thread, open_remote, chosen->node, [&session, node = chosen->node](int w, int h) {
    session->set_frame_size(node, w, h);
  }).run();
}

class PortalCapture final : public ScreenCapturePlatform {
 public:
  [[nodiscard]] std::chrono::milliseconds start_dialog_allowance() const override {
    return kDialogLimit;
  }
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
      handler(connection->displays(), std::nullopt);
    });
  }

  std::unique_ptr<CaptureStream> make_stream(const ContentFilter& filter,
                                             const StreamConfiguration& config) override {
    return std::make_unique<ThreadedCaptureStream>(
        filter, config,
        [shared = shared_](CaptureThread& thread) { run_session_stream(thread, *shared); });
  }

 private:
  std::shared_ptr<SharedSession> shared_;
  SerialQueue queue_{"nivra.portal.content"};
};

}  // namespace

std::unique_ptr<CaptureStream> make_stream_for_testing(std::function<int()> open_remote,
                                                       uint32_t node, const ContentFilter& filter,
                                                       const StreamConfiguration& config) {
  return std::make_unique<ThreadedCaptureStream>(
      filter, config, [open_remote = std::move(open_remote), node](CaptureThread& thread) {
        PipeWireLoop(thread, open_remote, node).run();
      });
}

std::shared_ptr<ScreenCapturePlatform> make_screen_capture(std::filesystem::path token_file) {
  return std::make_shared<PortalCapture>(std::move(token_file));
}

}  // namespace nivra::platform::portal

// Shareable screen content and capture streams: the displays that can be captured, and a
// stream that delivers one display's frames, scaled and converted to NV12, to an output on
// a serial queue. Answers come through completion handlers, possibly on other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/media.h"
#include "platform/queue.h"

namespace nivra::platform {

struct ShareableDisplay {
  uint32_t display_id = 0;
  // Points: the display's size in the desktop's layout, the space in which input is aimed. On a
  // scaled output that is its pixels divided by the scale where the compositor lays outputs out
  // in logical pixels (sway, and mutter with fractional scaling), its pixels where it lays them
  // out in pixels (X11, mutter's default).
  int64_t width = 0;
  int64_t height = 0;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
};

// One display, no windows left out.
struct ContentFilter {
  ShareableDisplay display;
  std::vector<uint64_t> excluded_windows;
};

struct StreamConfiguration {
  uint64_t width = 0;
  uint64_t height = 0;
  MediaTime minimum_frame_interval{};  // invalid: no limit beyond the platform's own
  uint32_t pixel_format = kPixelFormat420v;
  bool shows_cursor = false;
  int queue_depth = 3;
  // Frames go out only when the screen changed. While this flag is set, a still screen
  // delivers its last picture again at the next interval (the stream passes its key-frame
  // request, so a key frame asked for on a still screen still comes). Only read here.
  std::shared_ptr<const std::atomic<bool>> repeat_when;
  // Input will be posted on this display while the stream runs. A desktop that grants input
  // together with the screen (its portal) is asked for both; without this, for the screen alone.
  bool with_input = false;
};

enum StreamOutputType : int64_t { kOutputScreen = 0, kOutputAudio = 1, kOutputMicrophone = 2 };

struct SampleBuffer {
  PixelBufferRef image;  // absent for samples without a picture
  MediaTime presentation_time{};
};

// Why a stream stopped by itself: its display went away, or it moved or changed its size (a
// new stream is needed for the new geometry).
enum class StreamEnd { display_gone, display_changed };

// Receives a stream's samples on the queue it was added with.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void stream_did_output(const SampleBuffer& sample, int64_t type) = 0;
  // The stream stopped by itself; no sample follows. On the same queue.
  virtual void stream_did_stop(StreamEnd why) { (void)why; }
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Nothing on success, else the error.
  [[nodiscard]] virtual std::optional<Error> add_stream_output(
      std::shared_ptr<StreamOutput> output, int64_t type, std::shared_ptr<SerialQueue> queue) = 0;
  // done(nothing) once capture runs, done(error) when it could not start; may be called on
  // another thread, or never.
  virtual void start_capture(std::function<void(std::optional<Error>)> done) = 0;
  // Asks the stream to stop; returns at once.
  virtual void stop_capture() = 0;
};

// content and error may each be absent.
using ContentHandler = std::function<void(std::optional<ShareableContent>, std::optional<Error>)>;

class ScreenCapturePlatform {
 public:
  virtual ~ScreenCapturePlatform() = default;
  // Answers once through handler, possibly on another thread, or never.
  virtual void get_shareable_content(ContentHandler handler) = 0;
  // How long the person may take over this desktop's own dialog when a capture starts (the
  // desktop portal asks them); the wait for a start's answer is longer by this much.
  [[nodiscard]] virtual std::chrono::milliseconds start_dialog_allowance() const {
    return std::chrono::milliseconds(0);
  }
  [[nodiscard]] virtual std::unique_ptr<CaptureStream> make_stream(
      const ContentFilter& filter, const StreamConfiguration& config) = 0;
};

// The platform in use: the X11 backend unless a test put another one in place.
[[nodiscard]] std::shared_ptr<ScreenCapturePlatform> screen_capture();

}  // namespace nivra::platform

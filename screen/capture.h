// The displays of the machine and the capture of one of them. Each call blocks its thread
// while the platform answers, at most 10 s per answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/media.h"

namespace nivra::platform {
class CaptureStream;
class SerialQueue;
}  // namespace nivra::platform

namespace nivra::screen::capture {

struct Display {
  uint32_t id = 0;
  int64_t width = 0;   // points
  int64_t height = 0;  // points
  friend bool operator==(const Display&, const Display&) = default;
};

// Called on the capture's serial queue, one frame at a time, with a reference to the picture
// (the callee's to drop) and the frame's presentation time.
using FrameCallback = std::function<void(platform::PixelBufferRef, const platform::MediaTime&)>;

class Output;

// How a capture ended by itself: its display went away, or it moved or changed its size (the
// capture stops; a new one captures the new geometry).
enum class Ended { no, display_gone, display_changed };

// A running capture of one display; destroying it stops the capture without waiting.
class Capture {
 public:
  Capture(std::unique_ptr<platform::CaptureStream> stream, std::shared_ptr<Output> output,
          std::shared_ptr<platform::SerialQueue> queue, uint64_t width, uint64_t height);
  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) noexcept;
  ~Capture();

  uint64_t width = 0;  // pixels of the delivered frames: even, at least 2
  uint64_t height = 0;

  [[nodiscard]] Ended ended() const;

 private:
  void stop();
  std::unique_ptr<platform::CaptureStream> stream_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<platform::SerialQueue> queue_;
};

[[nodiscard]] Result<std::vector<Display>, std::string> displays();

// What a session asks of a capture besides its display, size and rate.
struct StartOptions {
  // While set, a still screen delivers its last picture again at the next interval.
  std::shared_ptr<const std::atomic<bool>> repeat_when;
  // Input will be posted on the display: a desktop that grants input with the screen (its
  // portal) is asked for both, otherwise for the screen alone.
  bool with_input = false;
  // Looked at while the start waits for the platform's answer, which may wait for the person
  // to answer the desktop's dialog: once true, the start is given up (the capture is asked to
  // stop, which withdraws the dialog) and fails with kGivenUp.
  std::function<bool()> given_up;
};

inline constexpr const char* kGivenUp = "the screen's start was given up";

// Starts capturing `display` (absent: the first display) at most max_width x max_height
// pixels and fps frames per second. Frames come when the screen changed. On failure on_frame
// is destroyed before the error returns.
[[nodiscard]] Result<Capture, std::string> start(std::optional<uint32_t> display,
                                                 uint64_t max_width, uint64_t max_height,
                                                 uint32_t fps, FrameCallback on_frame,
                                                 StartOptions options = {});

// The size of the delivered frames for a display of width x height points.
[[nodiscard]] std::pair<uint64_t, uint64_t> output_size(double width, double height,
                                                        uint64_t max_width, uint64_t max_height);

}  // namespace nivra::screen::capture

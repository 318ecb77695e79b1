// The last picture of a stream whose frames come as 4 bytes a pixel (a Wayland compositor's
// or a PipeWire stream's), kept as NV12 at the stream's output size for the encoder, so that
// a key frame can always be made from it, and the frames sent of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/common/capture_stream.h"
#include "platform/media.h"

namespace nivra::platform {

class Nv12Picture {
 public:
  Nv12Picture(int out_w, int out_h);

  // Takes a frame in (scaled to the output size when it differs). `rgb_order`: the bytes are
  // R, G, B, X rather than B, G, R, X; `bottom_up`: the first row is the bottom one. False for
  // a frame that cannot be used (no pixels, larger than any screen, rows shorter than wide).
  bool update(const uint8_t* src, int stride, int width, int height, bool rgb_order,
              bool bottom_up = false);

  void copy_to(PixelBuffer& out) const;

 private:
  int out_w_, out_h_;
  std::vector<uint8_t> nv12_;
  std::vector<uint8_t> swapped_;
  std::vector<uint8_t> scaled_;
};

// The picture of a stream whose frames come as 4 bytes a pixel, and the frames sent of it: a
// changed picture goes out no sooner than one interval after the last frame, or the last one
// again, once per interval, when the repeat flag asks for it on a still screen. Lives on the
// stream's own thread.
class PictureFrames {
 public:
  explicit PictureFrames(CaptureThread& thread)
      : thread_(thread), repeat_(thread.config().repeat_when) {}

  // Makes the picture and the frames at the output size and reports the start (see
  // CaptureThread::ready); false when the stream was stopped meanwhile.
  [[nodiscard]] bool ready();
  // Brings the picture up to date (see Nv12Picture::update); false for a frame that cannot be
  // used, which leaves the picture as it was.
  bool update(const uint8_t* src, int stride, int width, int height, bool rgb_order,
              bool bottom_up = false);
  // The picture changed since the last frame went out.
  [[nodiscard]] bool unsent() const { return unsent_; }
  // The next changed picture goes out from here on.
  [[nodiscard]] int64_t not_before() const { return not_before_; }
  // When the repeat flag was last looked at.
  [[nodiscard]] int64_t last_look() const { return last_look_; }

  // Sends a copy of the picture when a frame is due at `now`; `timing` gives the frame's times
  // once it is copied, told whether the picture changed since the last one. Nothing goes out
  // while every frame is in flight: it is tried again later.
  void send_if_due(int64_t now, const std::function<FrameTiming(bool changed)>& timing);

 private:
  CaptureThread& thread_;
  RepeatRequest repeat_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::optional<Nv12Picture> picture_;
  bool unsent_ = false;
  bool have_picture_ = false;  // a picture was ever taken in
  int64_t not_before_ = 0;
  int64_t last_look_ = 0;
};

}  // namespace nivra::platform

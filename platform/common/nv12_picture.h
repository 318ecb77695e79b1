// The last picture of a stream whose frames come as 4 bytes a pixel (a Wayland compositor's
// or a PipeWire stream's), kept as NV12 at the stream's output size for the encoder, so that
// a key frame can always be made from it.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace nivra::platform

// The picture a capture stream keeps of its monitor between frames, brought up to date part
// by part: the screen as read, the pointer drawn over it, and the NV12 picture at the output
// size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/media.h"
#include "platform/x11/row_bands.h"

namespace nivra::platform::x11 {

// A rectangle of pixels: its corner (x, y) and its size.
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

// Blends the pointer onto a BGRA picture of width x height; (left, top) is where the shape's
// corner falls in the picture.
void draw_cursor(const PointerShape& cursor, uint8_t* bgra, std::size_t stride, int width,
                 int height, int left, int top);

// The picture a stream keeps between frames: the screen as last read (without the pointer)
// and the NV12 picture at the output size. Parts are brought up to date rectangle by
// rectangle. At the screen's own size the parts are converted straight from the screen as
// read, and only the pointer's rectangle is put together with the pointer in a small picture
// of its own; a scaled picture keeps a whole copy of the screen with the pointer drawn, as
// the scaling filter reads beyond each part.
class Picture {
 public:
  // `base`, when given, is memory of width * 4 * height bytes (initially zero) for the screen
  // as read, which outlives the picture.
  Picture(int width, int height, uint32_t out_w, uint32_t out_h, uint8_t* base = nullptr)
      : width_(width),
        height_(height),
        out_w_(static_cast<int>(out_w)),
        out_h_(static_cast<int>(out_h)),
        scaled_(width != out_w_ || height != out_h_),
        stride_(static_cast<std::size_t>(width) * 4),
        size_(stride_ * static_cast<std::size_t>(height)),
        nv12_(static_cast<std::size_t>(out_w) * out_h * 3 / 2) {
    if (!base) {
      own_base_.resize(size_);
      base = own_base_.data();
    }
    base_ = base;
    if (scaled_) {
      shown_.resize(size_);
      scaled_bgra_.resize(static_cast<std::size_t>(out_w) * out_h * 4);
    }
  }

  [[nodiscard]] uint8_t* base_at(int x, int y) {
    return base_ + static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * 4;
  }
  [[nodiscard]] std::size_t stride() const { return stride_; }

  // Redraws the given parts from the screen as read, the pointer over them when `cursor` is
  // given (its rectangle must be among the parts; without it, the pointer as last given stays
  // drawn where it was), and converts them.
  void update(const std::vector<Rect>& parts, const PointerShape* cursor, int left, int top,
              Bands& bands);

  // Copies the NV12 picture into `out` (of the output size), with the parts converted since
  // the previous copy as its changes.
  void copy_to(PixelBuffer& out, Bands& bands);

 private:
  void convert(const uint8_t* bgra, const Rect& part, Bands& bands);
  // At the screen's own size: converts the pointer's rectangle with the pointer drawn.
  void convert_pointer();
  void note_converted(const Rect& r);

  const int width_, height_, out_w_, out_h_;
  const bool scaled_;
  const std::size_t stride_;
  const std::size_t size_;
  uint8_t* base_ = nullptr;           // the screen as read
  std::vector<uint8_t> own_base_;     // its memory, unless given
  std::vector<uint8_t> shown_;        // with the pointer, when scaling
  std::vector<uint8_t> scaled_bgra_;  // at the output size, when scaling
  std::vector<uint8_t> nv12_;         // the output picture
  // At the screen's own size: the pointer as last drawn, where (its rectangle grown to even
  // corners), and that rectangle with the pointer over the screen.
  PointerShape pointer_;
  int pointer_left_ = 0, pointer_top_ = 0;
  Rect pointer_at_;
  std::vector<uint8_t> pointer_bgra_;
  const uint64_t source_ = new_picture_source();
  uint64_t copies_ = 0;
  std::vector<PixelRect> converted_;  // output parts converted since the last copy
};

}  // namespace nivra::platform::x11

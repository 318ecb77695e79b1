#include "platform/x11/screen_picture.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <cstring>

namespace nivra::platform::x11 {

// Blends the pointer onto a BGRA picture of width x height; (left, top) is where the shape's
// corner falls in the picture.
void draw_cursor(const PointerShape& cursor, uint8_t* bgra, std::size_t stride, int width,
                 int height, int left, int top) {
  for (int cy = 0; cy < cursor.height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < cursor.width; ++cx) {
      int x = left + cx;
      if (x < 0 || x >= width) continue;
      uint32_t argb = cursor.pixels[static_cast<std::size_t>(cy) * cursor.width + cx];
      uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t* p = bgra + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      const uint32_t src[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<uint8_t>(std::min<uint32_t>(255, src[c] + p[c] * (255 - a) / 255));
      }
    }
  }
}

void Picture::update(const std::vector<Rect>& parts, const PointerShape* cursor, int left, int top,
                     Bands& bands) {
  if (scaled_) {
    for (const Rect& r : parts) {
      bands.rows(r.y, r.h, [&](int from, int to) {
        for (int y = from; y < to; ++y) {
          const std::size_t at =
              static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(r.x) * 4;
          std::memcpy(shown_.data() + at, base_ + at, static_cast<std::size_t>(r.w) * 4);
        }
      });
    }
    if (cursor) draw_cursor(*cursor, shown_.data(), stride_, width_, height_, left, top);
    for (const Rect& r : parts) convert(shown_.data(), r, bands);
    return;
  }
  for (const Rect& r : parts) convert(base_, r, bands);
  bool redraw = false;
  if (cursor) {
    pointer_ = *cursor;
    pointer_left_ = left;
    pointer_top_ = top;
    pointer_at_ = Rect{left, top, cursor->width, cursor->height}
                      .clipped(width_, height_)
                      .even(width_, height_);
    redraw = true;
  }
  // A part converted without the pointer may reach into its rectangle (parts grow to even
  // corners): the pointer goes over it again.
  for (const Rect& r : parts) redraw = redraw || r.even(width_, height_).intersects(pointer_at_);
  if (redraw && !pointer_at_.empty()) convert_pointer();
}

void Picture::convert_pointer() {
  const Rect& r = pointer_at_;
  note_converted(r);
  const auto row = static_cast<std::size_t>(r.w) * 4;
  pointer_bgra_.resize(row * static_cast<std::size_t>(r.h));
  for (int y = 0; y < r.h; ++y) {
    std::memcpy(pointer_bgra_.data() + static_cast<std::size_t>(y) * row, base_at(r.x, r.y + y),
                row);
  }
  draw_cursor(pointer_, pointer_bgra_.data(), row, r.w, r.h, pointer_left_ - r.x,
              pointer_top_ - r.y);
  uint8_t* y_plane = nv12_.data();
  uint8_t* uv_plane = nv12_.data() + static_cast<std::size_t>(out_w_) * out_h_;
  libyuv::ARGBToNV12(pointer_bgra_.data(), static_cast<int>(row),
                     y_plane + static_cast<std::size_t>(r.y) * out_w_ + r.x, out_w_,
                     uv_plane + static_cast<std::size_t>(r.y / 2) * out_w_ + r.x, out_w_, r.w, r.h);
}

void Picture::copy_to(PixelBuffer& out, Bands& bands) {
  out.changes.source = source_;
  out.changes.sequence = ++copies_;
  out.changes.parts.swap(converted_);
  converted_.clear();
  const std::size_t luma = static_cast<std::size_t>(out_w_) * out_h_;
  const auto w = static_cast<std::size_t>(out_w_);
  // Pairs of luma rows with their chroma row.
  bands.rows(0, out_h_ / 2, [&](int from, int to) {
    const auto f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
    std::memcpy(out.plane(0) + 2 * f * w, nv12_.data() + 2 * f * w, 2 * (t - f) * w);
    std::memcpy(out.plane(1) + f * w, nv12_.data() + luma + f * w, (t - f) * w);
  });
}

void Picture::note_converted(const Rect& r) {
  // While frames cannot go out, the parts pile up: beyond a few, their bounding box.
  constexpr std::size_t kMaxConverted = 64;
  if (converted_.size() >= kMaxConverted) {
    Rect box = r;
    for (const PixelRect& p : converted_) box = box.united(Rect{p.x, p.y, p.w, p.h});
    converted_.assign(1, PixelRect{box.x, box.y, box.w, box.h});
    return;
  }
  converted_.push_back(PixelRect{r.x, r.y, r.w, r.h});
}

void Picture::convert(const uint8_t* bgra, const Rect& part, Bands& bands) {
  uint8_t* y_plane = nv12_.data();
  uint8_t* uv_plane = nv12_.data() + static_cast<std::size_t>(out_w_) * out_h_;
  if (!scaled_) {
    Rect r = part.even(width_, height_);
    if (r.empty()) return;
    note_converted(r);
    bands.rows(r.y, r.h, [&](int from, int to) {
      libyuv::ARGBToNV12(
          bgra + static_cast<std::size_t>(from) * stride_ + static_cast<std::size_t>(r.x) * 4,
          static_cast<int>(stride_), y_plane + static_cast<std::size_t>(from) * out_w_ + r.x,
          out_w_, uv_plane + static_cast<std::size_t>(from / 2) * out_w_ + r.x, out_w_, r.w,
          to - from);
    });
    return;
  }
  // The part's place in the output, one pixel wider on each side for the filter.
  auto lo = [](int v, int from, int to) {
    return static_cast<int>(static_cast<int64_t>(v) * to / from) - 1;
  };
  auto hi = [](int v, int from, int to) {
    return static_cast<int>((static_cast<int64_t>(v) * to + from - 1) / from) + 1;
  };
  Rect d{lo(part.x, width_, out_w_), lo(part.y, height_, out_h_), 0, 0};
  d.w = hi(part.x + part.w, width_, out_w_) - d.x;
  d.h = hi(part.y + part.h, height_, out_h_) - d.y;
  d = d.clipped(out_w_, out_h_).even(out_w_, out_h_);
  if (d.empty()) return;
  note_converted(d);
  const int out_stride = out_w_ * 4;
  bands.rows(d.y, d.h, [&](int from, int to) {
    libyuv::ARGBScaleClip(bgra, static_cast<int>(stride_), width_, height_, scaled_bgra_.data(),
                          out_stride, out_w_, out_h_, d.x, from, d.w, to - from,
                          libyuv::kFilterBilinear);
    libyuv::ARGBToNV12(scaled_bgra_.data() + static_cast<std::size_t>(from) * out_stride +
                           static_cast<std::size_t>(d.x) * 4,
                       out_stride, y_plane + static_cast<std::size_t>(from) * out_w_ + d.x, out_w_,
                       uv_plane + static_cast<std::size_t>(from / 2) * out_w_ + d.x, out_w_, d.w,
                       to - from);
  });
}

}  // namespace nivra::platform::x11

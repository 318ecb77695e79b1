#include "platform/x264/marks.h"

#include <algorithm>
#include <cstring>

namespace nivra::platform::x264 {
namespace {

constexpr uint8_t kConstant = 1;

// Compares `rows` rows of `width` bytes of one plane with the kept copy, starting at row `y0`
// (the rows of one macroblock row), clears the mark of every macroblock that differs, and
// brings the copy up to date. `mb_bytes` is a macroblock's width in this plane.
void compare_rows(const uint8_t* plane, std::size_t stride, uint8_t* kept, std::size_t width,
                  std::size_t y0, std::size_t rows, std::size_t mb_bytes, uint8_t* marks) {
  for (std::size_t y = y0; y < y0 + rows; ++y) {
    const uint8_t* now = plane + y * stride;
    uint8_t* before = kept + y * width;
    if (std::memcmp(now, before, width) == 0) continue;
    for (std::size_t x = 0, mb = 0; x < width; x += mb_bytes, ++mb) {
      const std::size_t n = std::min(mb_bytes, width - x);
      if (marks[mb] && std::memcmp(now + x, before + x, n) != 0) marks[mb] = 0;
    }
    std::memcpy(before, now, width);
  }
}

std::size_t blocks(std::size_t pixels) { return (pixels + kMacroblock - 1) / kMacroblock; }

}  // namespace

void keep_whole(const PixelBuffer& image, std::vector<uint8_t>& kept) {
  const std::size_t w = image.width(), h = image.height(), luma = w * h;
  kept.resize(luma + luma / 2);
  for (std::size_t y = 0; y < h; ++y) {
    std::memcpy(kept.data() + y * w, image.plane(0) + y * image.stride(0), w);
  }
  for (std::size_t y = 0; y < h / 2; ++y) {
    std::memcpy(kept.data() + luma + y * w, image.plane(1) + y * image.stride(1), w);
  }
}

void mark_by_comparison(const PixelBuffer& image, std::vector<uint8_t>& kept,
                        std::vector<uint8_t>& marks) {
  const std::size_t w = image.width(), h = image.height(), luma = w * h;
  const std::size_t mb_w = blocks(w), mb_h = blocks(h);
  kept.resize(luma + luma / 2);
  marks.assign(mb_w * mb_h, kConstant);
  for (std::size_t row = 0; row < mb_h; ++row) {
    uint8_t* row_marks = marks.data() + row * mb_w;
    const std::size_t y = row * kMacroblock;
    compare_rows(image.plane(0), image.stride(0), kept.data(), w, y,
                 std::min<std::size_t>(kMacroblock, h - y), kMacroblock, row_marks);
    // NV12 chroma: half the rows, each with interleaved U and V, so a macroblock is 8 rows of
    // 16 bytes.
    const std::size_t cy = y / 2;
    compare_rows(image.plane(1), image.stride(1), kept.data() + luma, w, cy,
                 std::min<std::size_t>(kMacroblock / 2, h / 2 - cy), kMacroblock, row_marks);
  }
}

void mark_by_parts(const PixelBuffer& image, const std::vector<PixelRect>& parts,
                   std::vector<uint8_t>& kept, std::vector<uint8_t>& marks) {
  const auto w = static_cast<int64_t>(image.width()), h = static_cast<int64_t>(image.height());
  const auto luma = static_cast<std::size_t>(w * h);
  const std::size_t mb_w = blocks(static_cast<std::size_t>(w));
  const std::size_t mb_h = blocks(static_cast<std::size_t>(h));
  kept.resize(luma + luma / 2);
  marks.assign(mb_w * mb_h, kConstant);
  for (const PixelRect& p : parts) {
    // Clipped, and grown to even corners: a chroma sample covers 2 x 2 luma pixels.
    const int64_t x0 = std::clamp<int64_t>(p.x, 0, w) & ~int64_t{1};
    const int64_t y0 = std::clamp<int64_t>(p.y, 0, h) & ~int64_t{1};
    const int64_t x1 = std::min(w, (std::clamp<int64_t>(int64_t{p.x} + p.w, 0, w) + 1) & ~1);
    const int64_t y1 = std::min(h, (std::clamp<int64_t>(int64_t{p.y} + p.h, 0, h) + 1) & ~1);
    if (x1 <= x0 || y1 <= y0) continue;
    for (int64_t row = y0 / kMacroblock; row <= (y1 - 1) / kMacroblock; ++row) {
      std::fill_n(marks.begin() + static_cast<std::ptrdiff_t>(row * static_cast<int64_t>(mb_w) +
                                                              x0 / kMacroblock),
                  (x1 - 1) / kMacroblock - x0 / kMacroblock + 1, uint8_t{0});
    }
    const auto n = static_cast<std::size_t>(x1 - x0);
    for (int64_t y = y0; y < y1; ++y) {
      std::memcpy(kept.data() + y * w + x0, image.plane(0) + y * image.stride(0) + x0, n);
    }
    for (int64_t y = y0 / 2; y < y1 / 2; ++y) {
      std::memcpy(kept.data() + luma + y * w + x0, image.plane(1) + y * image.stride(1) + x0, n);
    }
  }
}

}  // namespace nivra::platform::x264

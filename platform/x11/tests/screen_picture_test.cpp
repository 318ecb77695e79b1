// The picture a capture stream keeps between frames, at the screen's own size: parts come from
// the screen as read and the pointer is drawn only over its own rectangle, so that a part next
// to the pointer (grown to even corners for the chroma) must not wipe the pointer's edge, and a
// pointer that moved leaves the screen behind it.
#include "platform/x11/screen_picture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nivra::platform::x11 {
namespace {

constexpr int kSide = 64;

// Luma of the picture at (x, y), through a frame as the capture sends it.
int luma(Picture& picture, Bands& bands, int x, int y) {
  PixelBuffer out(kSide, kSide);
  picture.copy_to(out, bands);
  return out.plane(0)[static_cast<std::size_t>(y) * out.stride(0) + x];
}

void fill(Picture& picture, const Rect& r, uint32_t bgra) {
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) std::memcpy(picture.base_at(x, y), &bgra, 4);
  }
}

TEST(ScreenPicture, ThePointerStaysWholeBesideChangedPartsAndLeavesNoTrace) {
  Bands bands;
  Picture picture(kSide, kSide, kSide, kSide);
  fill(picture, {0, 0, kSide, kSide}, 0xff808080);                          // grey
  PointerShape pointer{8, 8, 0, 0, std::vector<uint32_t>(64, 0xffffffff)};  // white, opaque
  picture.update({Rect{0, 0, kSide, kSide}, Rect{11, 11, 8, 8}}, &pointer, 11, 11, bands);
  const int grey = luma(picture, bands, 40, 40), white = luma(picture, bands, 18, 12);
  EXPECT_GT(white, grey + 60);
  EXPECT_EQ(luma(picture, bands, 11, 18), white);

  // A part that starts just right of the pointer's last column (x 19, odd) is converted from
  // x 18 on; the pointer is not given again, as it did not move.
  fill(picture, {19, 10, 10, 10}, 0xff000000);
  picture.update({Rect{19, 10, 10, 10}}, nullptr, 0, 0, bands);
  EXPECT_EQ(luma(picture, bands, 18, 12), white);
  EXPECT_LT(luma(picture, bands, 20, 12), grey - 60);

  // The pointer moves: its old place shows the screen again, the new one the pointer.
  picture.update({Rect{11, 11, 8, 8}, Rect{41, 41, 8, 8}}, &pointer, 41, 41, bands);
  EXPECT_EQ(luma(picture, bands, 12, 12), grey);
  EXPECT_EQ(luma(picture, bands, 44, 44), white);
}

}  // namespace
}  // namespace nivra::platform::x11

// Macroblock marks from told changed parts match the marks from comparing the pictures, and
// both leave the same copy of the picture behind.
#include "platform/x264/marks.h"

#include <gtest/gtest.h>

#include <vector>

namespace nivra::platform::x264 {
namespace {

constexpr int kW = 72, kH = 40;  // neither a whole number of macroblocks

PixelBuffer pattern() {
  PixelBuffer p(kW, kH);
  for (int i = 0; i < kW * kH; ++i) p.plane(0)[i] = static_cast<uint8_t>(i * 7 % 251);
  for (int i = 0; i < kW * kH / 2; ++i) p.plane(1)[i] = static_cast<uint8_t>(i * 3 % 253);
  return p;
}

TEST(Marks, ToldPartsMarkAsComparison) {
  struct Case {
    const char* what;
    std::vector<PixelRect> changed;  // every pixel in them changes
    std::vector<PixelRect> told;     // the parts said to have changed
    bool chroma_only = false;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one macroblock", {{16, 16, 16, 16}}, {{16, 16, 16, 16}}},
      {"across four macroblocks", {{10, 5, 12, 20}}, {{10, 5, 12, 20}}},
      {"one pixel at odd corners", {{31, 15, 1, 1}}, {{31, 15, 1, 1}}},
      {"the partial macroblocks at the corner", {{64, 32, 8, 8}}, {{64, 32, 8, 8}}},
      {"a part beyond the picture", {{0, 0, 20, 4}}, {{-5, -5, 25, 9}, {500, 500, 9, 9}}},
      {"two parts", {{0, 0, 2, 2}, {48, 0, 2, 2}}, {{0, 0, 2, 2}, {48, 0, 2, 2}}},
      {"only the colour", {{34, 18, 2, 2}}, {{34, 18, 2, 2}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PixelBuffer before = pattern();
    PixelBuffer after = before;
    for (const PixelRect& r : c.changed) {
      for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x) {
          if (!c.chroma_only) after.plane(0)[y * kW + x] ^= 0x80;
          if (x % 2 == 0 && y % 2 == 0) after.plane(1)[(y / 2) * kW + x] ^= 0x40;
        }
      }
    }
    std::vector<uint8_t> kept_a, kept_b, marks_a, marks_b;
    mark_by_comparison(before, kept_a, marks_a);  // the first: takes the copy
    kept_b = kept_a;
    mark_by_comparison(after, kept_a, marks_a);
    mark_by_parts(after, c.told, kept_b, marks_b);
    EXPECT_EQ(marks_b, marks_a);
    EXPECT_EQ(kept_b, kept_a);
    ASSERT_EQ(marks_a.size(), std::size_t{5 * 3});
  }
}

}  // namespace
}  // namespace nivra::platform::x264

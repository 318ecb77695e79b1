// Values for the clipboard tests of the backends: random bytes that stand for an image, and
// a small real picture in an image format other programs offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nivra::platform::samples {

// `size` bytes drawn from a generator seeded with `seed`.
[[nodiscard]] std::vector<uint8_t> random_bytes(std::size_t size, uint32_t seed);
// A 2x3 picture in one of gdk-pixbuf's writable formats ("bmp", "tiff", "jpeg", "png").
[[nodiscard]] std::vector<uint8_t> picture(const char* format);

}  // namespace nivra::platform::samples

// Fresh noise for pictures that change all over every frame, so that an encoder has more to
// say than its bit rate allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nivra::e2e {

// Fresh noise in `n` pixels, going on from `seed`.
inline void fill_noise(uint32_t* px, size_t n, uint32_t& seed) {
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    px[i] = seed >> 8;
  }
}

}  // namespace nivra::e2e

// Which macroblocks of a picture are the same as in the previous one, for the encoder: one
// byte per 16 x 16 macroblock, row by row, 1 (the encoder's "constant" mark) where nothing
// changed and 0 where something may have. Both ways of finding them keep a copy of the
// previous picture (luma rows, then chroma rows; stride = width) up to date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/media.h"

namespace nivra::platform::x264 {

inline constexpr int kMacroblock = 16;  // luma pixels

// Copies the whole of `image` into `kept`, marking nothing.
void keep_whole(const PixelBuffer& image, std::vector<uint8_t>& kept);

// Compares `image` with `kept` (the previous picture), marks the macroblocks that are equal in
// luma and chroma, and brings `kept` up to date.
void mark_by_comparison(const PixelBuffer& image, std::vector<uint8_t>& kept,
                        std::vector<uint8_t>& marks);

// Marks every macroblock that no part of `parts` touches (`image` is known to equal the
// previous picture outside them), and copies the parts of `image` into `kept`. Parts are
// clipped to the picture.
void mark_by_parts(const PixelBuffer& image, const std::vector<PixelRect>& parts,
                   std::vector<uint8_t>& kept, std::vector<uint8_t>& marks);

}  // namespace nivra::platform::x264

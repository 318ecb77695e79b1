// H.264 framing: length-prefixed units (as the encoder writes them) to Annex B start codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace nivra::screen::h264 {

// The units of length-prefixed data, each after an n-byte big-endian length. Stops without
// error at a prefix that does not fit, a zero length or a unit that runs past the end.
[[nodiscard]] std::vector<std::span<const uint8_t>> avcc_units(std::span<const uint8_t> data,
                                                               std::size_t n);

// The access unit with 00 00 00 01 before every unit, on a key frame (some unit is an IDR
// slice) the parameter sets first; and whether it is a key frame.
[[nodiscard]] std::pair<std::vector<uint8_t>, bool> to_annexb(
    std::span<const uint8_t> data, std::size_t n,
    const std::vector<std::span<const uint8_t>>& parameter_sets);

}  // namespace nivra::screen::h264

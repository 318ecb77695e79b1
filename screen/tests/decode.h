// Decodes Annex B access units with GStreamer (h264parse ! avdec_h264, run as gst-launch) to
// RGB pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nivra::screen::testing {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows of width * 3 bytes
  [[nodiscard]] const uint8_t* at(int x, int y) const { return rgb.data() + (y * width + x) * 3; }
};

struct Decoded {
  std::string error;  // empty on success
  std::vector<Picture> pictures;
};

[[nodiscard]] Decoded decode(const std::vector<std::vector<uint8_t>>& access_units);

}  // namespace nivra::screen::testing

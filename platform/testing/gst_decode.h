// Decodes an H.264 Annex B stream with GStreamer (h264parse ! avdec_h264 ! videoconvert, run
// as gst-launch in a process of its own) to raw pictures, for the tests of what the encoders
// make. GStreamer's threads stay out of the test process, and out of the sanitizers' view,
// which cannot follow its uninstrumented synchronisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nivra::platform::testing {

struct GstDecoded {
  bool ok = false;  // gst-launch ran and reported success
  std::string log;  // what it wrote: with its caps, the size of the pictures
  std::string raw;  // the pictures, one after the other
};

// `format`: the raw video format of the pictures ("I420", "RGB", ...).
[[nodiscard]] GstDecoded gst_decode(const std::vector<uint8_t>& stream, const std::string& format);

}  // namespace nivra::platform::testing

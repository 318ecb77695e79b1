// The libx264 backend of video compression, for the factory.
#pragma once

#include <memory>

#include "platform/compression.h"

namespace nivra::platform::x264 {

struct Options {
  // Tell the encoder which macroblocks are the same as in the previous picture, taken from the
  // changed parts the picture's maker tells of or else found by comparing the pictures, so that
  // only the changed parts are analysed. Off only to measure what it saves.
  bool skip_unchanged = true;
};

[[nodiscard]] std::shared_ptr<VideoCompression> make_video_compression();
[[nodiscard]] std::shared_ptr<VideoCompression> make_video_compression_with(Options options);

}  // namespace nivra::platform::x264

// The libx264 backend of video compression, for the factory.
#pragma once

#include <memory>

#include "platform/compression.h"

namespace nivra::platform::x264 {

[[nodiscard]] std::shared_ptr<VideoCompression> make_video_compression();

}  // namespace nivra::platform::x264

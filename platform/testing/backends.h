// Test seams of the platform factories: each puts a backend (usually a test double) in place
// of the default one for screen_capture(), video_compression(), event_poster(),
// power_manager() and clipboard(); nullptr returns to the default. For tests and benchmarks
// only; they live in the test-support library platform_testing.
#pragma once

#include <memory>

#include "platform/clipboard.h"
#include "platform/compression.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/power.h"

namespace nivra::platform {

void use_screen_capture_for_testing(std::shared_ptr<ScreenCapturePlatform> platform);
void use_video_compression_for_testing(std::shared_ptr<VideoCompression> compression);
void use_event_poster_for_testing(std::shared_ptr<EventPoster> poster);
void use_power_manager_for_testing(std::shared_ptr<PowerManager> manager);
void use_clipboard_for_testing(std::shared_ptr<Clipboard> clipboard);

}  // namespace nivra::platform

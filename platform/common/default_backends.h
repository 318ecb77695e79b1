// The backends the platform factories fall back to when no other one was put in place. The
// library platform makes the real ones (default_backends.cpp); the test-support library
// platform_no_backends has none, so that tests of the layers above link no backend.
#pragma once

#include <memory>

#include "platform/clipboard.h"
#include "platform/compression.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/permissions.h"
#include "platform/power.h"

namespace nivra::platform::default_backends {

[[nodiscard]] std::shared_ptr<ScreenCapturePlatform> make_screen_capture();
[[nodiscard]] std::shared_ptr<VideoCompression> make_video_compression();
[[nodiscard]] std::shared_ptr<EventPoster> make_event_poster();
[[nodiscard]] std::shared_ptr<PowerManager> make_power_manager();
[[nodiscard]] std::shared_ptr<Clipboard> make_clipboard();
// What the backends that the factories choose can give (platform/permissions.h).
[[nodiscard]] std::optional<Error> screen_capture_missing();
[[nodiscard]] std::optional<Error> input_missing();

}  // namespace nivra::platform::default_backends

#include "platform/testing/backends.h"

#include "platform/common/backend_slots.h"

namespace nivra::platform {

void use_screen_capture_for_testing(std::shared_ptr<ScreenCapturePlatform> platform) {
  backend_slots::capture().set(std::move(platform));
}
void use_video_compression_for_testing(std::shared_ptr<VideoCompression> compression) {
  backend_slots::compression().set(std::move(compression));
}
void use_event_poster_for_testing(std::shared_ptr<EventPoster> poster) {
  backend_slots::poster().set(std::move(poster));
}
void use_power_manager_for_testing(std::shared_ptr<PowerManager> manager) {
  backend_slots::power().set(std::move(manager));
}
void use_clipboard_for_testing(std::shared_ptr<Clipboard> clipboard) {
  backend_slots::clipboard().set(std::move(clipboard));
}

}  // namespace nivra::platform

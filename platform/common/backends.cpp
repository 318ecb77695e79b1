// The backend of each platform interface: the one put in place, else the default one
// (default_backends.h), made once.
#include "platform/common/backend_slots.h"
#include "platform/common/default_backends.h"

namespace nivra::platform {

namespace backend_slots {

Slot<ScreenCapturePlatform>& capture() {
  static Slot<ScreenCapturePlatform> slot;
  return slot;
}
Slot<VideoCompression>& compression() {
  static Slot<VideoCompression> slot;
  return slot;
}
Slot<EventPoster>& poster() {
  static Slot<EventPoster> slot;
  return slot;
}
Slot<PowerManager>& power() {
  static Slot<PowerManager> slot;
  return slot;
}
Slot<Clipboard>& clipboard() {
  static Slot<Clipboard> slot;
  return slot;
}

}  // namespace backend_slots

std::shared_ptr<ScreenCapturePlatform> screen_capture() {
  return backend_slots::capture().get(default_backends::make_screen_capture);
}

std::shared_ptr<VideoCompression> video_compression() {
  return backend_slots::compression().get(default_backends::make_video_compression);
}

std::shared_ptr<EventPoster> event_poster() {
  return backend_slots::poster().get(default_backends::make_event_poster);
}

std::shared_ptr<PowerManager> power_manager() {
  return backend_slots::power().get(default_backends::make_power_manager);
}

std::shared_ptr<Clipboard> clipboard() {
  return backend_slots::clipboard().get(default_backends::make_clipboard);
}

std::optional<Error> screen_capture_missing() { return default_backends::screen_capture_missing(); }

std::optional<Error> input_missing() { return default_backends::input_missing(); }

}  // namespace nivra::platform

// The backend of each platform interface: the one put in place, else the default one
// (default_backends.h), made once.
#include <mutex>

#include "platform/clipboard.h"
#include "platform/common/default_backends.h"
#include "platform/compression.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/power.h"

namespace nivra::platform {
namespace {

template <typename T>
class Slot {
 public:
  template <typename Make>
  std::shared_ptr<T> get(Make make) {
    std::lock_guard lock(mutex_);
    if (chosen_) return chosen_;
    if (!fallback_) fallback_ = make();
    return fallback_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    chosen_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> chosen_;
  std::shared_ptr<T> fallback_;
};

Slot<ScreenCapturePlatform>& capture_slot() {
  static Slot<ScreenCapturePlatform> slot;
  return slot;
}
Slot<VideoCompression>& compression_slot() {
  static Slot<VideoCompression> slot;
  return slot;
}
Slot<EventPoster>& poster_slot() {
  static Slot<EventPoster> slot;
  return slot;
}
Slot<PowerManager>& power_slot() {
  static Slot<PowerManager> slot;
  return slot;
}
Slot<Clipboard>& clipboard_slot() {
  static Slot<Clipboard> slot;
  return slot;
}

}  // namespace

std::shared_ptr<ScreenCapturePlatform> screen_capture() {
  return capture_slot().get(default_backends::make_screen_capture);
}
void use_screen_capture(std::shared_ptr<ScreenCapturePlatform> platform) {
  capture_slot().set(std::move(platform));
}

std::shared_ptr<VideoCompression> video_compression() {
  return compression_slot().get(default_backends::make_video_compression);
}
void use_video_compression(std::shared_ptr<VideoCompression> compression) {
  compression_slot().set(std::move(compression));
}

std::shared_ptr<EventPoster> event_poster() {
  return poster_slot().get(default_backends::make_event_poster);
}
void use_event_poster(std::shared_ptr<EventPoster> poster) { poster_slot().set(std::move(poster)); }

std::shared_ptr<PowerManager> power_manager() {
  return power_slot().get(default_backends::make_power_manager);
}
void use_power_manager(std::shared_ptr<PowerManager> manager) {
  power_slot().set(std::move(manager));
}

std::shared_ptr<Clipboard> clipboard() {
  return clipboard_slot().get(default_backends::make_clipboard);
}
void use_clipboard(std::shared_ptr<Clipboard> clipboard) {
  clipboard_slot().set(std::move(clipboard));
}

}  // namespace nivra::platform

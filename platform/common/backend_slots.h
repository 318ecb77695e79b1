// Where the platform factories keep their backends: the one put in place, else the default one
// (default_backends.h), made once. Private to the platform factories (common/backends.cpp) and
// the test seams that put a backend in place (testing/backends.cpp).
#pragma once

#include <memory>
#include <mutex>

#include "platform/clipboard.h"
#include "platform/compression.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/power.h"

namespace nivra::platform::backend_slots {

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
  // nullptr returns to the default.
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    chosen_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> chosen_;
  std::shared_ptr<T> fallback_;
};

Slot<ScreenCapturePlatform>& capture();
Slot<VideoCompression>& compression();
Slot<EventPoster>& poster();
Slot<PowerManager>& power();
Slot<Clipboard>& clipboard();

}  // namespace nivra::platform::backend_slots

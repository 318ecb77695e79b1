// What a test process holds (open files, threads) and whether a GStreamer pipeline was freed,
// for tests that check that a connection leaves nothing behind.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace nivra::platform::webrtc::testing {

struct ProcessResources {
  int files = 0;
  int threads = 0;
};

inline int count_entries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

inline ProcessResources process_resources() {
  return {count_entries("/proc/self/fd"), count_entries("/proc/self/task")};
}

// Waits up to `limit` for the counts to come down to `baseline` (threads and sockets of a
// closed connection may take a moment to go); the last counts.
inline ProcessResources settle_to(const ProcessResources& baseline,
                                  std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now = process_resources();
    if ((now.files <= baseline.files && now.threads <= baseline.threads) ||
        std::chrono::steady_clock::now() > end) {
      return now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Tells when a GObject has been finalised.
class Finalised {
 public:
  explicit Finalised(void* object) {
    if (object == nullptr) {
      flag_->store(true);
      return;
    }
    g_object_weak_ref(
        G_OBJECT(object),
        [](gpointer d, GObject*) { static_cast<std::atomic<bool>*>(d)->store(true); }, flag_);
  }
  // A flag whose object never went stays (the weak reference may still write it); the test
  // has failed then.
  ~Finalised() {
    if (flag_->load()) delete flag_;
  }
  Finalised(const Finalised&) = delete;
  Finalised& operator=(const Finalised&) = delete;

  // Waits up to `limit`; true once the object is gone.
  bool wait(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!flag_->load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::atomic<bool>* flag_ = new std::atomic<bool>(false);
};

}  // namespace nivra::platform::webrtc::testing

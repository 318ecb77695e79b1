// Keeps parts of a private X server's screen changing: a capture that follows changes then
// has something to deliver. Draws from its own thread over its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nivra::platform::xserver {

class Painter {
 public:
  struct Area {
    int x, y, width, height;
  };
  // Fills every area with a new colour each `interval`, drawn over whatever windows cover it,
  // until destroyed. `display` empty: the one DISPLAY names. ok() is false when the display
  // could not be opened.
  Painter(std::string display, std::vector<Area> areas,
          std::chrono::milliseconds interval = std::chrono::milliseconds(33));
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  // How many times the areas were drawn so far.
  [[nodiscard]] long frames() const { return frames_.load(); }

 private:
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::atomic<long> frames_{0};
  std::thread thread_;
};

}  // namespace nivra::platform::xserver

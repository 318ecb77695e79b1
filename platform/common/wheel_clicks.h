// Wheel clicks from a scroll event, for desktops whose input takes whole clicks: lines are
// clicks, and pixels (a touchpad's or a browser's smooth scrolling) add up until they make
// one, the rest kept for the next event.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/events.h"

namespace nivra::platform {

class WheelClicks {
 public:
  // Pixels of scrolling per wheel click (a browser's wheel notch).
  static constexpr int kPixelsPerClick = 100;
  static constexpr int kMaxClicksPerEvent = 20;

  // The clicks of the event on axis 0 (vertical) or 1 (horizontal); positive is up or left.
  int take(const Event& e, int axis) {
    const int32_t units = axis == 0 ? e.wheel[0] : (e.wheel_count >= 2 ? e.wheel[1] : 0);
    int clicks = 0;
    if (e.scroll_unit == ScrollUnit::Line) {
      clicks = units;
    } else {
      carry_[axis] += units;
      clicks = carry_[axis] / kPixelsPerClick;
      carry_[axis] -= clicks * kPixelsPerClick;
    }
    return std::clamp(clicks, -kMaxClicksPerEvent, kMaxClicksPerEvent);
  }

 private:
  int carry_[2] = {0, 0};
};

}  // namespace nivra::platform

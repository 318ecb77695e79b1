// When the frames of a capture stream may go out. Frames go out at most once per frame
// interval. A frame that carries only changes inside our own windows (their live dots) goes
// out at most every kOwnOnlyIntervalNs: a viewer does not need our pulse at the full rate.
// Times are on one clock, in nanoseconds; the caller says what happened and when.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace nivra::platform {

class FramePacing {
 public:
  // Frames with changes only inside our own windows go out at most this often.
  static constexpr int64_t kOwnOnlyIntervalNs = 250'000'000;
  // Two frames never go out closer than this.
  static constexpr int64_t kMinGapNs = 4'000'000;

  explicit FramePacing(int64_t interval_ns) : interval_(interval_ns) {}

  // The earliest time the next frame may go out; `own_only` when it carries only changes
  // inside our own windows.
  [[nodiscard]] int64_t earliest(bool own_only) const {
    if (own_only) return std::max(slot_, last_ + kOwnOnlyIntervalNs);
    return slot_;
  }

  // A frame went out at `t` (no earlier than `earliest(own_only)`).
  void sent(int64_t t, [[maybe_unused]] bool own_only) {
    last_ = t;
    slot_ = t + interval_;
  }

  // Nothing goes out before `t`: a look at the screen that could not finish, or no picture
  // free to send.
  void hold_until(int64_t t) { slot_ = std::max(slot_, t); }

 private:
  int64_t interval_;
  int64_t slot_ = std::numeric_limits<int64_t>::min() / 2;  // the next frame's slot
  int64_t last_ = std::numeric_limits<int64_t>::min() / 2;  // when the last frame went out
};

}  // namespace nivra::platform

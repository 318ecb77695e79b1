// When the frames of a capture stream may go out. Frames go out at most once per frame
// interval, on average and over any stretch of time: no second holds more frames than the
// frame rate. A frame that carries only changes inside our own windows (their live dots) goes
// out at most every kOwnOnlyIntervalNs, after that long without any frame: a viewer does not
// need our pulse at the full rate. Such a frame holds nothing else back for a whole interval:
// a change elsewhere right after it goes out as soon as the viewer can take a second frame
// (kMinGapNs), in the slot that follows the dots' one, and the frame after that change waits
// for the slot after, so the rate stays within the cap.
// Times are on one clock, in nanoseconds; the caller says what happened and when.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace nivra::platform {

class FramePacing {
 public:
  // Frames with changes only inside our own windows go out at most this often.
  static constexpr int64_t kOwnOnlyIntervalNs = 250'000'000;
  // Two frames never go out closer than this: a little more than one refresh of a 60 Hz
  // display. A viewer shows one frame per refresh; a browser that gets two frames within one
  // refresh may keep the second back until a later frame comes, which on a still screen is
  // our next dot, a quarter of a second on.
  static constexpr int64_t kMinGapNs = 20'000'000;

  explicit FramePacing(int64_t interval_ns) : interval_(interval_ns) {}

  // The earliest time the next frame may go out; `own_only` when it carries only changes
  // inside our own windows.
  [[nodiscard]] int64_t earliest(bool own_only) const {
    if (own_only) return std::max(slot_, last_ + kOwnOnlyIntervalNs);
    if (after_own_) return std::min(slot_, last_ + kMinGapNs);
    return slot_;
  }

  // A frame went out at `t` (no earlier than `earliest(own_only)`).
  void sent(int64_t t, bool own_only) {
    if (after_own_ && !own_only && t < slot_) {
      slot_ += interval_;  // it took the slot after our own frame's
    } else {
      slot_ = std::max(slot_, t) + interval_;
    }
    after_own_ = own_only;
    last_ = t;
  }

  // Nothing goes out before `t`: a look at the screen that could not finish, or no picture
  // free to send.
  void hold_until(int64_t t) {
    slot_ = std::max(slot_, t);
    after_own_ = false;
  }

 private:
  int64_t interval_;
  int64_t slot_ = std::numeric_limits<int64_t>::min() / 2;  // the next frame's slot
  int64_t last_ = std::numeric_limits<int64_t>::min() / 2;  // when the last frame went out
  bool after_own_ = false;  // the last frame carried only changes inside our own windows
};

// For benchmarks that measure the earlier rule beside this one: while set, a frame of our own
// windows alone takes a whole interval like any other, so the next change waits for its end.
inline std::atomic<bool>& own_frames_take_whole_interval_for_testing() {
  static std::atomic<bool> set{false};
  return set;
}

}  // namespace nivra::platform

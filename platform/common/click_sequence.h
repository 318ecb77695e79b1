// Mouse button presses and releases for desktops whose input takes them one at a time: what a
// button event does, and the presses a double or triple click is missing when the press it
// continues came too long ago for the desktop's clients to pair them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/events.h"

namespace nivra::platform {

enum class ButtonChange { none, press, release };

inline ButtonChange button_change(const Event& e) {
  switch (e.type) {
    case EventType::LeftMouseDown:
    case EventType::RightMouseDown:
    case EventType::OtherMouseDown:
      return ButtonChange::press;
    case EventType::LeftMouseUp:
    case EventType::RightMouseUp:
    case EventType::OtherMouseUp:
      return ButtonChange::release;
    default:
      return ButtonChange::none;
  }
}

class ClickSequence {
 public:
  using Clock = std::chrono::steady_clock;
  // A press that continues a click sequence later than this after the last press of its
  // button gets the missing clicks posted just before it.
  static constexpr auto kDoubleClickTime = std::chrono::milliseconds(500);
  static constexpr std::size_t kButtons = 32;

  // A press of button `slot` (taken modulo kButtons) at `now`, the `click_state`-th of its
  // sequence: how many whole clicks (press and release) go before it.
  int press(std::size_t slot, int64_t click_state, Clock::time_point now) {
    Clock::time_point& last = last_press_[slot % kButtons];
    int missing = 0;
    if (click_state >= 2 && now - last > kDoubleClickTime) {
      missing = static_cast<int>(std::min<int64_t>(click_state, 3) - 1);
    }
    last = now;
    return missing;
  }

 private:
  Clock::time_point last_press_[kButtons]{};
};

}  // namespace nivra::platform

// Linux input (evdev) codes that the Wayland backends post: the modifier keys of an event's
// flags and the button of a mouse event.
#pragma once

#include <linux/input-event-codes.h>

#include <cstdint>

#include "platform/common/modifier_keys.h"
#include "platform/events.h"

namespace nivra::platform::evdev {

inline constexpr ModifierKeys<uint32_t> kModifiers[] = {
    {kFlagShift, KEY_LEFTSHIFT, KEY_RIGHTSHIFT},
    {kFlagControl, KEY_LEFTCTRL, KEY_RIGHTCTRL},
    {kFlagAlternate, KEY_LEFTALT, KEY_RIGHTALT},
    {kFlagCommand, KEY_LEFTMETA, KEY_RIGHTMETA},
};

// The button of a mouse event; 0 for buttons beyond the ones mice have.
inline uint32_t button_for(const Event& e) {
  switch (e.type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
      return BTN_LEFT;
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
      return BTN_RIGHT;
    default:
      if (e.button <= kButtonCenter) return BTN_MIDDLE;
      // Button 3 is back, 4 forward, then the rest.
      return e.button - 3 <= BTN_TASK - BTN_SIDE ? BTN_SIDE + (e.button - 3) : 0;
  }
}

}  // namespace nivra::platform::evdev

#include "platform/events.h"

namespace nivra::platform {

std::optional<Event> make_mouse_event(EventType type, Point location, uint32_t button) {
  switch (type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDown:
    case EventType::OtherMouseUp:
    case EventType::OtherMouseDragged:
      break;
    default:
      return std::nullopt;
  }
  if (button > 31) return std::nullopt;
  Event e;
  e.type = type;
  e.location = location;
  e.button = button;
  return e;
}

std::optional<Event> make_scroll_wheel_event(ScrollUnit unit, int32_t wheel_count, int32_t wheel1,
                                             int32_t wheel2, int32_t wheel3) {
  if (wheel_count < 1 || wheel_count > 3) return std::nullopt;
  Event e;
  e.type = EventType::ScrollWheel;
  e.scroll_unit = unit;
  e.wheel_count = wheel_count;
  e.wheel[0] = wheel1;
  e.wheel[1] = wheel_count >= 2 ? wheel2 : 0;
  e.wheel[2] = wheel_count >= 3 ? wheel3 : 0;
  return e;
}

std::optional<Event> make_keyboard_event(uint16_t key_code, bool key_down) {
  Event e;
  e.type = key_down ? EventType::KeyDown : EventType::KeyUp;
  e.key_code = key_code;
  return e;
}

}  // namespace nivra::platform

// Posting mouse, scroll-wheel and keyboard events to the system, and the display rectangles
// in the global coordinate space those events use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace nivra::platform {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class EventType : uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

enum MouseButton : uint32_t { kButtonLeft = 0, kButtonRight = 1, kButtonCenter = 2 };

// Modifier flags of an event.
inline constexpr uint64_t kFlagShift = 1ull << 17;
inline constexpr uint64_t kFlagControl = 1ull << 18;
inline constexpr uint64_t kFlagAlternate = 1ull << 19;
inline constexpr uint64_t kFlagCommand = 1ull << 20;

enum class ScrollUnit { Pixel, Line };

// One event as it is made and then posted. Fields that do not belong to the type stay at
// their defaults.
struct Event {
  EventType type = EventType::MouseMoved;
  Point location;
  uint32_t button = 0;
  int64_t click_state = 1;
  uint64_t flags = 0;
  // Scroll wheels: 1 vertical (positive: up), 2 horizontal (positive: left), 3 unused.
  ScrollUnit scroll_unit = ScrollUnit::Pixel;
  int32_t wheel_count = 0;
  int32_t wheel[3] = {0, 0, 0};
  uint16_t key_code = 0;  // a macOS virtual key code
};

[[nodiscard]] std::optional<Event> make_mouse_event(EventType type, Point location,
                                                    uint32_t button);
[[nodiscard]] std::optional<Event> make_scroll_wheel_event(ScrollUnit unit, int32_t wheel_count,
                                                           int32_t wheel1, int32_t wheel2,
                                                           int32_t wheel3);
[[nodiscard]] std::optional<Event> make_keyboard_event(uint16_t key_code, bool key_down);

class EventPoster {
 public:
  virtual ~EventPoster() = default;
  // A display's rectangle; all zeros for a display that is not there.
  [[nodiscard]] virtual Rect display_bounds(uint32_t display_id) = 0;
  virtual void post(const Event& event) = 0;
  // Posts the event and tells whether the system took it: nothing when it did (or cannot
  // tell), else why not. A poster whose system stopped taking events (a desktop that ended
  // the input it granted) says so once and drops every later event.
  [[nodiscard]] virtual std::optional<Error> try_post(const Event& event) {
    post(event);
    return std::nullopt;
  }
};

// The poster in use: XTest, or on a Wayland desktop the virtual pointer and keyboard,
// unless a test put another one in place.
[[nodiscard]] std::shared_ptr<EventPoster> event_poster();

}  // namespace nivra::platform

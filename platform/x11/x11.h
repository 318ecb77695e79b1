// The X11 backend's pieces, for the factories and the backend's own tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/events.h"
#include "platform/power.h"

using Display = struct _XDisplay;

namespace nivra::platform::x11 {

[[nodiscard]] std::shared_ptr<ScreenCapturePlatform> make_screen_capture();
[[nodiscard]] std::shared_ptr<EventPoster> make_event_poster();
[[nodiscard]] std::shared_ptr<PowerManager> make_power_manager();

// An open X connection, closed when destroyed.
struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

enum Extension : unsigned { kShm = 1, kRandr = 2, kXtest = 4, kXfixes = 8 };

// Opens the display named by DISPLAY and checks that the given extensions are there. The
// error names the display or the missing extensions.
struct Opened {
  DisplayPtr display;
  std::string error;
};
[[nodiscard]] Opened open_display(unsigned needed);

// True once the connection's server has gone away; such a connection is only closed.
[[nodiscard]] bool broken(Display* display);

// One RandR monitor: its name atom is its id. Rectangles are in root coordinates.
struct Monitor {
  uint32_t id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// The monitors of the default screen, in the server's order; the whole screen as one monitor
// (id 1) when the server lists none.
[[nodiscard]] std::vector<Monitor> monitors(Display* display);

// The X key symbol for a macOS virtual key code, or nothing.
[[nodiscard]] std::optional<unsigned long> keysym_for(uint16_t mac_key_code);

}  // namespace nivra::platform::x11

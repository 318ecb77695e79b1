// The X11 backend's pieces, for the factories and the backend's own tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/power.h"

using Display = struct _XDisplay;

namespace nivra::platform::x11 {

[[nodiscard]] std::shared_ptr<ScreenCapturePlatform> make_screen_capture();
[[nodiscard]] std::shared_ptr<EventPoster> make_event_poster();
[[nodiscard]] std::shared_ptr<PowerManager> make_power_manager();
[[nodiscard]] std::shared_ptr<Clipboard> make_clipboard();
// Nothing when the X display can be opened with the extensions that capture needs (RANDR,
// XFIXES) or that input needs (XTEST); else why not.
[[nodiscard]] std::optional<Error> screen_capture_missing();
[[nodiscard]] std::optional<Error> input_missing();

// An open X connection, closed when destroyed.
struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

enum Extension : unsigned { kShm = 1, kRandr = 2, kXtest = 4, kXfixes = 8 };
// What screen capture cannot do without; MIT-SHM only makes it faster.
inline constexpr unsigned kCapture = kRandr | kXfixes;
// Why the screen is not captured in a Wayland session.
inline constexpr std::string_view kWaylandSession =
    "this is a Wayland session, where this app sees only the windows of X programs";

// Opens the display named by DISPLAY and checks that the given extensions are there. The
// error names the display (temporary: its server may be starting) or the missing extensions
// (permanent).
struct Opened {
  DisplayPtr display;
  Error error;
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

// The server's key code of the key at a macOS virtual key code's position: found by its XKB
// name in the server's keymap, else through the US key symbol (platform/common/key_positions.h);
// 0 when the keyboard has neither.
[[nodiscard]] unsigned key_code_for(Display* display, uint16_t mac_key_code);

}  // namespace nivra::platform::x11

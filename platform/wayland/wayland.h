// The Wayland backend's pieces, for the factories and the backend's own tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/power.h"

namespace nivra::platform::wayland {

// Posts events through the wlr virtual pointer and a virtual keyboard; the compositor must
// offer both (wlroots compositors such as sway do).
[[nodiscard]] std::shared_ptr<EventPoster> make_event_poster();
// Nothing when the compositor offers the virtual pointer and keyboard (and a seat), else why
// not.
[[nodiscard]] std::optional<std::string> input_missing();
// Why a Wayland desktop without them takes no input from this app.
inline constexpr std::string_view kNoVirtualInput =
    "this Wayland desktop offers no keyboard and mouse input to this app";
// The clipboard through wlr data-control.
[[nodiscard]] std::shared_ptr<Clipboard> make_clipboard();
// Keep-awake: each declaration of user activity holds an idle inhibitor for `hold`: on sway
// an inhibitor on the windows of the process `pid` (0: this one), elsewhere the Inhibit
// portal where the session bus offers it. Fails when no inhibitor can be had: on sway while
// the process has no window open, elsewhere without the portal or when the desktop refused
// within `refusal_wait` of the portal's answer.
[[nodiscard]] std::shared_ptr<PowerManager> make_power_manager(
    std::chrono::milliseconds hold = std::chrono::seconds(75), pid_t pid = 0,
    std::chrono::milliseconds refusal_wait = std::chrono::milliseconds(500));

// Screen capture through wlr-screencopy; the outputs are the displays.
[[nodiscard]] std::shared_ptr<ScreenCapturePlatform> make_screen_capture();
// Nothing when the compositor offers wlr-screencopy and shared memory, else why not.
[[nodiscard]] std::optional<std::string> screencopy_missing();
// Why the screen of a Wayland desktop without wlr-screencopy is not captured.
inline constexpr std::string_view kNoScreencopy =
    "this Wayland desktop offers no screen capture to this app";

// A display's id: made from its output's name, so that it stays the same while the output
// is there and across restarts of the compositor. Never 0.
[[nodiscard]] uint32_t display_id_for(std::string_view output_name);

}  // namespace nivra::platform::wayland

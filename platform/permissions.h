// What screen capture and input need from the system, checked before use.
#pragma once

#include <optional>

#include "platform/error.h"

namespace nivra::platform {

// Nothing when the screen can be captured: the X display can be opened and has the RANDR and
// XFIXES extensions (without MIT-SHM it is read more slowly), and the session is not a
// Wayland one, where an X program sees only the windows of other X programs. Otherwise an error
// whose text says what is missing.
[[nodiscard]] std::optional<Error> screen_capture_missing();
// True in a Wayland session (XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set).
[[nodiscard]] bool wayland_session();
// Nothing when the X display can be opened and has the XTEST extension.
[[nodiscard]] std::optional<Error> input_missing();

[[nodiscard]] inline bool screen_capture_allowed() { return !screen_capture_missing(); }
[[nodiscard]] inline bool input_allowed() { return !input_missing(); }

}  // namespace nivra::platform

// What screen capture and input need from the system, checked before use.
#pragma once

#include <optional>

#include "platform/error.h"

namespace nivra::platform {

// Nothing when the screen can be captured: on a Wayland desktop, the compositor offers
// wlr-screencopy or the desktop portal offers screen casts (an X program there sees only the
// windows of other X programs); otherwise the X display can be opened and has the RANDR and
// XFIXES extensions (without MIT-SHM it is read more slowly). Otherwise an error whose text
// says what is missing.
[[nodiscard]] std::optional<Error> screen_capture_missing();
// True when this program talks to a Wayland desktop (desktop.h: the session, unless the
// setting forces one).
[[nodiscard]] bool wayland_session();
// Nothing when input can be posted: on a Wayland desktop (desktop.h) the compositor offers the
// wlr virtual pointer and keyboard, or the desktop portal offers remote input; otherwise the X
// display can be opened and has XTEST.
[[nodiscard]] std::optional<Error> input_missing();

[[nodiscard]] inline bool screen_capture_allowed() { return !screen_capture_missing(); }
[[nodiscard]] inline bool input_allowed() { return !input_missing(); }

}  // namespace nivra::platform

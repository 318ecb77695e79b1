// What screen capture and input need from the system, checked before use.
#pragma once

#include <optional>
#include <string>

namespace nivra::platform {

// Nothing when the X display can be opened and has the SHM, RANDR and XFIXES extensions;
// otherwise a text that names what is missing.
[[nodiscard]] std::optional<std::string> screen_capture_missing();
// Nothing when the X display can be opened and has the XTEST extension.
[[nodiscard]] std::optional<std::string> input_missing();

[[nodiscard]] inline bool screen_capture_allowed() { return !screen_capture_missing(); }
[[nodiscard]] inline bool input_allowed() { return !input_missing(); }

}  // namespace nivra::platform

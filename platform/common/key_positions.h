// The keys of a Mac keyboard by their position (macOS virtual key codes), as XKB key names,
// which name the same positions on X11 and Wayland keyboards, and as the key symbols a US
// layout gives them, for keyboards that lack the position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nivra::platform {

// The XKB name of the key at a macOS virtual key code's position ("AC01" for the A key), or
// nothing.
[[nodiscard]] std::optional<std::string> xkb_key_name(uint16_t mac_key_code);
// The key symbol a US layout gives the key at a macOS virtual key code's position, or nothing.
[[nodiscard]] std::optional<unsigned long> keysym_for(uint16_t mac_key_code);

}  // namespace nivra::platform

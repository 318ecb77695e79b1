// The virtual keyboard protocol's client side: a keyboard whose keymap and keys a client
// supplies. wlroots compositors offer it as zwp_virtual_keyboard_manager_v1.
#pragma once

#include <cstdint>

struct wl_interface;
struct wl_proxy;
struct wl_seat;

namespace nivra::platform::wayland::vk {

extern const wl_interface kManagerInterface;
extern const wl_interface kKeyboardInterface;

// A new keyboard on the seat.
[[nodiscard]] wl_proxy* create_keyboard(wl_proxy* manager, wl_seat* seat);
// The keymap (XKB text format) in `fd`, `size` bytes with the closing NUL.
void keymap(wl_proxy* keyboard, int fd, uint32_t size);
// A key by its evdev code; state 1 pressed, 0 released.
void key(wl_proxy* keyboard, uint32_t time, uint32_t code, uint32_t state);
void modifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched, uint32_t locked,
               uint32_t group);
void destroy(wl_proxy* keyboard);

}  // namespace nivra::platform::wayland::vk

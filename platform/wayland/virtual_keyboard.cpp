#include "platform/wayland/virtual_keyboard.h"

#include <wayland-client.h>

namespace nivra::platform::wayland::vk {
namespace {

enum ManagerRequest : uint32_t { kCreateKeyboard = 0 };
enum KeyboardRequest : uint32_t { kKeymap = 0, kKey = 1, kModifiers = 2, kDestroy = 3 };

const wl_interface* const kCreateTypes[] = {&wl_seat_interface, &kKeyboardInterface};
const wl_interface* const kNoTypes[] = {nullptr, nullptr, nullptr, nullptr};

const wl_message kManagerRequests[] = {
    {"create_virtual_keyboard", "on", const_cast<const wl_interface**>(kCreateTypes)},
};
const wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", const_cast<const wl_interface**>(kNoTypes)},
    {"key", "uuu", const_cast<const wl_interface**>(kNoTypes)},
    {"modifiers", "uuuu", const_cast<const wl_interface**>(kNoTypes)},
    {"destroy", "", const_cast<const wl_interface**>(kNoTypes)},
};

}  // namespace

const wl_interface kManagerInterface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, kManagerRequests, 0, nullptr};
const wl_interface kKeyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4,
                                         kKeyboardRequests,         0, nullptr};

wl_proxy* create_keyboard(wl_proxy* manager, wl_seat* seat) {
  return wl_proxy_marshal_flags(manager, kCreateKeyboard, &kKeyboardInterface,
                                wl_proxy_get_version(manager), 0, seat, nullptr);
}

void keymap(wl_proxy* keyboard, int fd, uint32_t size) {
  wl_proxy_marshal_flags(keyboard, kKeymap, nullptr, wl_proxy_get_version(keyboard), 0,
                         uint32_t{WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1}, fd, size);
}

void key(wl_proxy* keyboard, uint32_t time, uint32_t code, uint32_t state) {
  wl_proxy_marshal_flags(keyboard, kKey, nullptr, wl_proxy_get_version(keyboard), 0, time, code,
                         state);
}

void modifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched, uint32_t locked,
               uint32_t group) {
  wl_proxy_marshal_flags(keyboard, kModifiers, nullptr, wl_proxy_get_version(keyboard), 0,
                         depressed, latched, locked, group);
}

void destroy(wl_proxy* keyboard) {
  wl_proxy_marshal_flags(keyboard, kDestroy, nullptr, wl_proxy_get_version(keyboard),
                         WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace nivra::platform::wayland::vk

#include "platform/wayland/keymap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

#include "platform/common/key_positions.h"

namespace nivra::platform::wayland {
namespace {

// XKB key codes are evdev codes moved up by 8.
constexpr uint32_t kEvdevOffset = 8;

}  // namespace

std::unique_ptr<Keymap> Keymap::adopt(xkb_context* context, xkb_keymap* keymap) {
  std::unique_ptr<Keymap> out(new Keymap());
  out->context_ = context;
  out->keymap_ = keymap;
  if (!context || !keymap) return nullptr;
  out->state_ = xkb_state_new(keymap);
  char* as_text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!out->state_ || !as_text) {
    free(as_text);
    return nullptr;
  }
  out->text_ = as_text;
  free(as_text);
  return out;
}

std::unique_ptr<Keymap> Keymap::from_text(const std::string& text) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return nullptr;
  return adopt(context,
               xkb_keymap_new_from_buffer(context, text.data(), text.size(),
                                          XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::unique_ptr<Keymap> Keymap::from_defaults() {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return nullptr;
  return adopt(context, xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

Keymap::~Keymap() {
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

int Keymap::memory_file(uint32_t* size) const {
  const int fd = memfd_create("nivra-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const std::size_t total = text_.size() + 1;
  std::size_t written = 0;
  while (written < total) {
    const ssize_t n = write(fd, text_.c_str() + written, total - written);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  // The compositor maps it; it must not change under it.
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  *size = static_cast<uint32_t>(total);
  return fd;
}

std::optional<uint32_t> Keymap::evdev_code_for(uint16_t mac_key_code) const {
  auto name = xkb_key_name(mac_key_code);
  if (!name) return std::nullopt;
  const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, name->c_str());
  if (code == XKB_KEYCODE_INVALID || code < kEvdevOffset) return std::nullopt;
  return code - kEvdevOffset;
}

ModifierState Keymap::update(uint32_t evdev_code, bool down) {
  xkb_state_update_key(state_, evdev_code + kEvdevOffset, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  return ModifierState{
      xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
      xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
      xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE),
  };
}

}  // namespace nivra::platform::wayland

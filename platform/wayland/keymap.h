// The keyboard a virtual keyboard types with: an XKB keymap (the seat's own when it has one,
// else the one the XKB_DEFAULT_* settings name), keys found by their position, and the
// modifier state that pressing and releasing them leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace nivra::platform::wayland {

struct ModifierState {
  uint32_t depressed = 0;
  uint32_t latched = 0;
  uint32_t locked = 0;
  uint32_t group = 0;
  friend bool operator==(const ModifierState&, const ModifierState&) = default;
};

class Keymap {
 public:
  // From XKB keymap text; nothing when it does not compile.
  [[nodiscard]] static std::unique_ptr<Keymap> from_text(const std::string& text);
  // The keymap the XKB_DEFAULT_* settings (or xkbcommon's defaults) name.
  [[nodiscard]] static std::unique_ptr<Keymap> from_defaults();
  ~Keymap();
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  // The keymap as text, with its closing NUL, in a sealed memory file for the compositor;
  // -1 when that cannot be made.
  [[nodiscard]] int memory_file(uint32_t* size) const;
  // The evdev code of the key at a macOS virtual key code's position; nothing when this
  // keyboard has no such key.
  [[nodiscard]] std::optional<uint32_t> evdev_code_for(uint16_t mac_key_code) const;
  // Presses or releases a key by its evdev code; the new modifier state.
  ModifierState update(uint32_t evdev_code, bool down);

 private:
  Keymap() = default;
  // Takes both; nothing (and both released) when either is missing.
  static std::unique_ptr<Keymap> adopt(xkb_context* context, xkb_keymap* keymap);
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::string text_;
};

}  // namespace nivra::platform::wayland

// Posting events through the wlr virtual pointer and a virtual keyboard. Points are layout
// coordinates (logical pixels); the pointer moves absolutely within the box around all
// outputs. Both devices live as long as the poster: clients bind a new device only some time
// after it appears, and events sent before that are lost, so a new pair is given a moment to
// settle before its first event.
//
// Key codes name positions: each becomes the evdev code of the key at that position in the
// keymap the keyboard types with (the seat's own when it has a keyboard), so the local layout
// decides what it types. Modifier flags are made true for the one event, as on X11, for the
// modifiers of our own keyboard. Clients repeat held keys themselves; the viewer's repeats
// arrive as strokes of their own. Keys and buttons still held when the poster goes are let go.
#include <linux/input-event-codes.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/common/click_sequence.h"
#include "platform/common/evdev.h"
#include "platform/common/modifier_keys.h"
#include "platform/common/wheel_clicks.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/keymap.h"
#include "platform/wayland/protocols/wlr-virtual-pointer-unstable-v1.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland.h"

namespace nivra::platform::wayland {
namespace {

using namespace std::chrono_literals;

// The axis length of one wheel click, as mice report it.
constexpr double kAxisPerClick = 15.0;
// How long new devices are given before their first event.
constexpr auto kSettleTime = 200ms;

uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

class VirtualPoster final : public EventPoster {
 public:
  VirtualPoster() = default;
  VirtualPoster(const VirtualPoster&) = delete;
  VirtualPoster& operator=(const VirtualPoster&) = delete;
  ~VirtualPoster() override {
    std::lock_guard lock(mutex_);
    release_all();
    drop_devices();
  }

  Rect display_bounds(uint32_t display_id) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return {};
    for (const auto& o : connection_->outputs()) {
      if (o.id == display_id)
        return Rect{double(o.x), double(o.y), double(o.width), double(o.height)};
    }
    return {};
  }

  void post(const Event& e) override {
    std::lock_guard lock(mutex_);
    // A compositor that went away is found out only by using its connection: the event then
    // goes once more through a new connection, for a compositor that came back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!connect()) return;
      switch (e.type) {
        case EventType::ScrollWheel:
          scroll(e);
          break;
        case EventType::KeyDown:
        case EventType::KeyUp:
          key(e);
          break;
        default:
          mouse(e);
          break;
      }
      wl_display_flush(connection_->display());
      if (connection_->dispatch_pending()) return;
      forget_connection();
    }
  }

 private:
  bool connect() {
    if (connection_ && !connection_->dispatch_pending()) forget_connection();
    if (connection_) return true;
    auto c = Connection::open(nullptr);
    if (!c || !c->seat() || !c->pointer_manager() || !c->keyboard_manager()) return false;
    std::unique_ptr<Keymap> keymap;
    if (c->seat_keymap()) keymap = Keymap::from_text(*c->seat_keymap());
    if (!keymap) keymap = Keymap::from_defaults();
    if (!keymap) return false;
    uint32_t size = 0;
    const int fd = keymap->memory_file(&size);
    if (fd < 0) return false;
    pointer_ =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c->pointer_manager(), c->seat());
    keyboard_ = vk::create_keyboard(c->keyboard_manager(), c->seat());
    vk::keymap(keyboard_, fd, size);
    close(fd);
    connection_ = std::move(c);
    keymap_ = std::move(keymap);
    modifiers_ = {};
    if (!connection_->roundtrip()) {
      forget_connection();
      return false;
    }
    std::this_thread::sleep_for(kSettleTime);
    return connection_->dispatch_pending();
  }

  void drop_devices() {
    if (!connection_) return;
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (keyboard_) vk::destroy(keyboard_);
    pointer_ = nullptr;
    keyboard_ = nullptr;
    wl_display_flush(connection_->display());
  }

  void forget_connection() {
    // The compositor is gone, and with it its devices and what they held.
    if (pointer_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(pointer_));
    if (keyboard_) wl_proxy_destroy(keyboard_);
    pointer_ = nullptr;
    keyboard_ = nullptr;
    connection_.reset();
    keymap_.reset();
    held_keys_.clear();
    held_buttons_.clear();
  }

  void send_key(uint32_t code, bool down) {
    vk::key(keyboard_, now_ms(), code,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (down) {
      held_keys_.insert(code);
    } else {
      held_keys_.erase(code);
    }
    const auto state = keymap_->update(code, down);
    if (state != modifiers_) {
      modifiers_ = state;
      vk::modifiers(keyboard_, state.depressed, state.latched, state.locked, state.group);
    }
  }

  void send_button(uint32_t button, bool down) {
    zwlr_virtual_pointer_v1_button(
        pointer_, now_ms(), button,
        down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    if (down) {
      held_buttons_.insert(button);
    } else {
      held_buttons_.erase(button);
    }
  }

  void key(const Event& e) {
    auto code = keymap_->evdev_code_for(e.key_code);
    if (!code) return;
    const bool press = e.type == EventType::KeyDown;
    // A release of a key we do not hold would reach clients as a stray release.
    if (!press && !held_keys_.count(*code)) return;
    with_modifiers(e.flags, *code, [&] {
      // The viewer repeats a held key by pressing it again. Clients repeat held keys
      // themselves, and a second press of a pressed key is no key stroke to them: each
      // repeat goes as a release and a new press, which types once and starts the client's
      // own repeat delay anew.
      if (press && held_keys_.count(*code)) send_key(*code, false);
      send_key(*code, press);
    });
  }

  void move_to(Point p) {
    const auto outputs = connection_->outputs();
    if (outputs.empty()) return;
    int left = outputs[0].x, top = outputs[0].y;
    int right = left + outputs[0].width, bottom = top + outputs[0].height;
    for (const auto& o : outputs) {
      left = std::min(left, o.x);
      top = std::min(top, o.y);
      right = std::max(right, o.x + o.width);
      bottom = std::max(bottom, o.y + o.height);
    }
    const double x = std::clamp(std::floor(p.x) - left, 0.0, double(right - left - 1));
    const double y = std::clamp(std::floor(p.y) - top, 0.0, double(bottom - top - 1));
    zwlr_virtual_pointer_v1_motion_absolute(
        pointer_, now_ms(), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
        static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top));
    zwlr_virtual_pointer_v1_frame(pointer_);
  }

  void mouse(const Event& e) {
    const ButtonChange change = button_change(e);
    with_modifiers(e.flags, 0, [&] {
      move_to(e.location);
      if (change == ButtonChange::none) return;
      const bool press = change == ButtonChange::press;
      const uint32_t button = evdev::button_for(e);
      if (button == 0) return;
      if (!press && !held_buttons_.count(button)) return;
      if (press) {
        const auto now = ClickSequence::Clock::now();
        for (int i = clicks_.press(button - BTN_LEFT, e.click_state, now); i > 0; --i) {
          send_button(button, true);
          send_button(button, false);
        }
      }
      send_button(button, press);
    });
  }

  void scroll(const Event& e) {
    const uint32_t axes[2] = {WL_POINTER_AXIS_VERTICAL_SCROLL, WL_POINTER_AXIS_HORIZONTAL_SCROLL};
    bool sent = false;
    for (int axis = 0; axis < 2; ++axis) {
      const int clicks = wheel_.take(e, axis);
      if (clicks == 0) continue;
      // Ours: positive is up or left; Wayland's: positive is down or right.
      const int steps = -clicks;
      if (!sent) {
        zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
        sent = true;
      }
      zwlr_virtual_pointer_v1_axis_discrete(pointer_, now_ms(), axes[axis],
                                            wl_fixed_from_double(steps * kAxisPerClick), steps);
    }
    if (sent) zwlr_virtual_pointer_v1_frame(pointer_);
  }

  // Runs post() with our keyboard's modifiers equal to flags; `own` is a key being posted
  // itself, whose modifier is left as it is.
  template <typename Post>
  void with_modifiers(uint64_t flags, uint32_t own, Post post) {
    auto held = [&](uint32_t code) { return held_keys_.count(code) > 0; };
    with_steps(
        modifier_steps(evdev::kModifiers, flags, own, held, [](uint64_t) { return false; }),
        [&](uint32_t code, bool press) { send_key(code, press); }, post);
  }

  void release_all() {
    if (!connection_ || connection_->broken()) return;
    while (!held_keys_.empty()) send_key(*held_keys_.begin(), false);
    while (!held_buttons_.empty()) send_button(*held_buttons_.begin(), false);
    // sway drops a release that it gets together with the removal of its device: the
    // releases are handled before the devices go.
    (void)connection_->roundtrip();
  }

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Keymap> keymap_;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  wl_proxy* keyboard_ = nullptr;
  ModifierState modifiers_;
  std::set<uint32_t> held_keys_;
  std::set<uint32_t> held_buttons_;
  WheelClicks wheel_;
  ClickSequence clicks_;
};

}  // namespace

std::shared_ptr<EventPoster> make_event_poster() { return std::make_shared<VirtualPoster>(); }

}  // namespace nivra::platform::wayland

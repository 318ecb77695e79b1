#include "screen/input.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nivra::screen {
namespace {

using platform::EventType;

double unit(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

struct Kind {
  EventType type;
  uint32_t button;
};

// The drag that follows the held buttons, first match wins.
Kind move_kind(uint8_t held) {
  if (held & kHeldLeft) return {EventType::LeftMouseDragged, platform::kButtonLeft};
  if (held & kHeldRight) return {EventType::RightMouseDragged, platform::kButtonLeft};
  if (held & kHeldMiddle) return {EventType::OtherMouseDragged, platform::kButtonCenter};
  return {EventType::MouseMoved, platform::kButtonLeft};
}

Kind button_kind(uint8_t b, bool down) {
  switch (b) {
    case 0:
      return {down ? EventType::LeftMouseDown : EventType::LeftMouseUp, platform::kButtonLeft};
    case 2:
      return {down ? EventType::RightMouseDown : EventType::RightMouseUp, platform::kButtonCenter};
    default:  // 1, and 3 or more
      return {down ? EventType::OtherMouseDown : EventType::OtherMouseUp, platform::kButtonCenter};
  }
}

}  // namespace

namespace input {

uint64_t flags(uint8_t m) { return static_cast<uint64_t>(m & 0x0F) << 17; }

int32_t wheel(double distance) {
  double v = -distance;
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::trunc(std::clamp(v, -2000.0, 2000.0)));
}

}  // namespace input

Injector::Injector(uint32_t display_id) : poster_(platform::event_poster()) {
  platform::Rect r = poster_->display_bounds(display_id);
  x = r.x;
  y = r.y;
  width = r.width;
  height = r.height;
}

Injector::~Injector() { release_held(); }

Injector::Injector(Injector&& other) noexcept
    : x(other.x),
      y(other.y),
      width(other.width),
      height(other.height),
      buttons(other.buttons),
      poster_(std::move(other.poster_)),
      held_keys_(std::move(other.held_keys_)),
      held_events_(std::exchange(other.held_events_, 0)),
      last_point_(other.last_point_),
      failed_(other.failed_),
      failure_(std::exchange(other.failure_, std::nullopt)) {
  other.held_keys_.clear();
  other.buttons = 0;
}

Injector& Injector::operator=(Injector&& other) noexcept {
  if (this == &other) return *this;
  release_held();
  x = other.x;
  y = other.y;
  width = other.width;
  height = other.height;
  buttons = std::exchange(other.buttons, 0);
  poster_ = std::move(other.poster_);
  held_keys_ = std::move(other.held_keys_);
  other.held_keys_.clear();
  held_events_ = std::exchange(other.held_events_, 0);
  last_point_ = other.last_point_;
  failed_ = other.failed_;
  failure_ = std::exchange(other.failure_, std::nullopt);
  return *this;
}

void Injector::post(const platform::Event& event) {
  if (failed_) return;
  if (auto error = poster_->try_post(event)) {
    failed_ = true;
    failure_ = std::move(error);
  }
}

void Injector::release_held() {
  if (!poster_) return;
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) {
    if (auto event = platform::make_keyboard_event(*it, false)) post(*event);
  }
  held_keys_.clear();
  constexpr uint8_t kBits[] = {1, 2, 4};
  constexpr uint8_t kB[] = {0, 1, 2};
  for (int i = 0; i < 3; ++i) {
    if (!(held_events_ & kBits[i])) continue;
    Kind kind = button_kind(kB[i], false);
    if (auto event = platform::make_mouse_event(kind.type, last_point_, kind.button)) {
      post(*event);
    }
  }
  held_events_ = 0;
}

std::optional<platform::Error> Injector::apply(const remote_proto::Input& message) {
  namespace in = nivra::remote_proto::input;
  if (const auto* m = std::get_if<in::Move>(&message)) {
    move(m->x, m->y, m->m);
  } else if (const auto* d = std::get_if<in::Down>(&message)) {
    down(d->x, d->y, d->b, d->n, d->m);
  } else if (const auto* u = std::get_if<in::Up>(&message)) {
    up(u->x, u->y, u->b, u->n, u->m);
  } else if (const auto* s = std::get_if<in::Scroll>(&message)) {
    scroll(s->x, s->y, s->dx, s->dy);
  } else if (const auto* k = std::get_if<in::Key>(&message)) {
    key(remote_proto::mac_keycode(k->code), k->down, k->m);
  }
  return std::exchange(failure_, std::nullopt);
}

// A fraction of 1 is the display's last pixel: the next column or row already belongs to the
// display beside it.
platform::Point Injector::point(double vx, double vy) const {
  return {x + std::min(unit(vx) * width, std::max(width - 1, 0.0)),
          y + std::min(unit(vy) * height, std::max(height - 1, 0.0))};
}

void Injector::move(double px, double py, uint8_t m) {
  Kind kind = move_kind(buttons);
  last_point_ = point(px, py);
  auto event = platform::make_mouse_event(kind.type, last_point_, kind.button);
  if (!event) return;
  event->flags = input::flags(m);
  post(*event);
}

void Injector::down(double px, double py, uint8_t b, uint8_t n, uint8_t m) {
  button(px, py, b, n, m, true);
}

void Injector::up(double px, double py, uint8_t b, uint8_t n, uint8_t m) {
  button(px, py, b, n, m, false);
}

void Injector::button(double px, double py, uint8_t b, uint8_t n, uint8_t m, bool is_down) {
  const auto bit = static_cast<uint8_t>(1u << std::min<uint8_t>(b, 2));
  if (is_down) {
    buttons |= bit;
  } else {
    buttons &= static_cast<uint8_t>(~bit);
  }
  const auto held = static_cast<uint8_t>(b == 0 ? 1 : b == 2 ? 4 : 2);
  if (is_down) {
    held_events_ |= held;
  } else {
    held_events_ &= static_cast<uint8_t>(~held);
  }
  Kind kind = button_kind(b, is_down);
  last_point_ = point(px, py);
  auto event = platform::make_mouse_event(kind.type, last_point_, kind.button);
  if (!event) return;
  if (n > 1) event->click_state = n;
  event->flags = input::flags(m);
  post(*event);
}

void Injector::scroll(double, double, double dx, double dy) {
  auto event = platform::make_scroll_wheel_event(platform::ScrollUnit::Pixel, 2, input::wheel(dy),
                                                 input::wheel(dx), 0);
  if (!event) return;
  post(*event);
}

void Injector::key(std::optional<uint16_t> key_code, bool is_down, uint8_t m) {
  if (!key_code) return;
  auto held = std::find(held_keys_.begin(), held_keys_.end(), *key_code);
  if (is_down && held == held_keys_.end()) held_keys_.push_back(*key_code);
  if (!is_down && held != held_keys_.end()) held_keys_.erase(held);
  auto event = platform::make_keyboard_event(*key_code, is_down);
  if (!event) return;
  event->flags = input::flags(m);
  post(*event);
}

}  // namespace nivra::screen

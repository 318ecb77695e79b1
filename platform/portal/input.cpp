// Input through the RemoteDesktop portal: pointer positions are absolute within the shared
// monitor's stream, buttons and keys are evdev codes. Key codes name positions, as on X11:
// each becomes the evdev code of the key at that position, and the desktop's own layout
// decides what it types. Everything held when the poster goes is let go.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/common/evdev.h"
#include "platform/common/modifier_keys.h"
#include "platform/common/wheel_clicks.h"
#include "platform/portal/portal.h"
#include "platform/portal/session.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/keymap.h"

namespace nivra::platform::portal {
namespace {}  // namespace

std::optional<uint32_t> evdev_key_for(uint16_t mac_key_code) {
  // Positions are those of the standard evdev keyboard, whatever layout the desktop uses.
  static const std::unique_ptr<wayland::Keymap> keymap = wayland::Keymap::from_defaults();
  if (!keymap) return std::nullopt;
  return keymap->evdev_code_for(mac_key_code);
}

void InputMapper::key(std::vector<InputCall>& out, uint32_t code, bool down) {
  out.push_back(InputCall{InputCall::Kind::Key, 0, 0, code, down, 0});
  if (down) {
    held_keys_.insert(code);
  } else {
    held_keys_.erase(code);
  }
}

void InputMapper::button(std::vector<InputCall>& out, uint32_t code, bool down) {
  out.push_back(InputCall{InputCall::Kind::Button, 0, 0, code, down, 0});
  if (down) {
    held_buttons_.insert(code);
  } else {
    held_buttons_.erase(code);
  }
}

template <typename Post>
void InputMapper::with_modifiers(std::vector<InputCall>& out, uint64_t flags, uint32_t own,
                                 Post post) {
  auto held = [&](uint32_t code) { return held_keys_.count(code) > 0; };
  with_steps(
      modifier_steps(evdev::kModifiers, flags, own, held, [](uint64_t) { return false; }),
      [&](uint32_t code, bool press) { key(out, code, press); }, post);
}

std::vector<InputCall> InputMapper::map(const Event& e, Point origin, Point size) {
  std::vector<InputCall> out;
  switch (e.type) {
    case EventType::KeyDown:
    case EventType::KeyUp: {
      const auto code = key_codes_ ? key_codes_(e.key_code) : std::nullopt;
      if (!code) break;
      const bool press = e.type == EventType::KeyDown;
      // A release of a key we do not hold would reach clients as a stray release.
      if (!press && !held_keys_.count(*code)) break;
      with_modifiers(out, e.flags, *code, [&] {
        // The viewer repeats a held key by pressing it again: each repeat goes as a release
        // and a new press, which types once.
        if (press && held_keys_.count(*code)) key(out, *code, false);
        key(out, *code, press);
      });
      break;
    }
    case EventType::ScrollWheel: {
      for (int axis = 0; axis < 2; ++axis) {
        const int clicks = wheel_.take(e, axis);
        // Ours: positive is up or left; the portal's: positive is down or right.
        if (clicks != 0)
          out.push_back(
              InputCall{InputCall::Kind::Axis, 0, 0, static_cast<uint32_t>(axis), false, -clicks});
      }
      break;
    }
    default: {
      const bool press = e.type == EventType::LeftMouseDown ||
                         e.type == EventType::RightMouseDown || e.type == EventType::OtherMouseDown;
      const bool release = e.type == EventType::LeftMouseUp || e.type == EventType::RightMouseUp ||
                           e.type == EventType::OtherMouseUp;
      with_modifiers(out, e.flags, 0, [&] {
        if (size.x >= 1 && size.y >= 1 && std::isfinite(e.location.x) &&
            std::isfinite(e.location.y)) {
          const double x = std::clamp(std::floor(e.location.x - origin.x), 0.0, size.x - 1);
          const double y = std::clamp(std::floor(e.location.y - origin.y), 0.0, size.y - 1);
          out.push_back(InputCall{InputCall::Kind::Motion, x, y, 0, false, 0});
        }
        if (!press && !release) return;
        const uint32_t code = evdev::button_for(e);
        if (code == 0) return;
        if (release && !held_buttons_.count(code)) return;
        button(out, code, press);
      });
      break;
    }
  }
  return out;
}

std::vector<InputCall> InputMapper::release_all() {
  std::vector<InputCall> out;
  while (!held_keys_.empty()) key(out, *held_keys_.begin(), false);
  while (!held_buttons_.empty()) button(out, *held_buttons_.begin(), false);
  return out;
}

namespace {

class PortalPoster final : public EventPoster {
 public:
  PortalPoster() : mapper_(&evdev_key_for) {}
  ~PortalPoster() override {
    std::lock_guard lock(mutex_);
    auto session = Session::current();
    if (!session || session->serial() != serial_ || failed_ || session->streams().empty()) return;
    (void)send(*session, mapper_.release_all(), session->streams().front());
  }

  Rect display_bounds(uint32_t display_id) override {
    std::lock_guard lock(mutex_);
    auto connection = wayland::Connection::open(nullptr);
    if (!connection) return {};
    for (const auto& o : connection->outputs()) {
      if (o.id == display_id) {
        return Rect{double(o.x), double(o.y), double(o.width), double(o.height)};
      }
    }
    return {};
  }

  void post(const Event& e) override { (void)try_post(e); }

  std::optional<Error> try_post(const Event& e) override {
    std::lock_guard lock(mutex_);
    auto session = Session::current();
    if (!session || session->streams().empty()) return std::nullopt;
    if (session->serial() != serial_) {
      // A new session holds nothing yet, and takes input until it fails.
      mapper_ = InputMapper(&evdev_key_for);
      serial_ = session->serial();
      failed_ = false;
    }
    if (failed_) return std::nullopt;
    const PortalStream& stream = session->streams().front();
    Point origin, size;
    if (stream.position) origin = {double(stream.position->first), double(stream.position->second)};
    if (stream.size) size = {double(stream.size->first), double(stream.size->second)};
    auto failed = send(*session, mapper_.map(e, origin, size), stream);
    failed_ = failed.has_value();
    return failed;
  }

 private:
  // Sends the calls until the first that fails; gives its error.
  static std::optional<Error> send(Session& session, const std::vector<InputCall>& calls,
                                   const PortalStream& stream) {
    for (const auto& c : calls) {
      std::optional<Error> failed;
      switch (c.kind) {
        case InputCall::Kind::Motion:
          failed = session.pointer_motion_to(stream, c.x, c.y);
          break;
        case InputCall::Kind::Button:
          failed = session.pointer_button(c.code, c.pressed);
          break;
        case InputCall::Kind::Axis:
          failed = session.pointer_axis_discrete(c.code, c.steps);
          break;
        case InputCall::Kind::Key:
          failed = session.keyboard_keycode(c.code, c.pressed);
          break;
      }
      if (failed) return failed;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  InputMapper mapper_;
  uint64_t serial_ = 0;  // of the session the mapper's record belongs to
  bool failed_ = false;  // that session stopped taking input
};

}  // namespace

std::shared_ptr<EventPoster> make_event_poster() { return std::make_shared<PortalPoster>(); }

}  // namespace nivra::platform::portal

// Posting the viewer's pointer, scroll and key input onto one display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/events.h"
#include "remote-proto/control.h"

namespace nivra::screen {

// Mouse buttons held by the viewer, as a mask.
inline constexpr uint8_t kHeldLeft = 1;
inline constexpr uint8_t kHeldMiddle = 2;
inline constexpr uint8_t kHeldRight = 4;

class Injector {
 public:
  // Injector::new: the display's rectangle, no buttons held.
  explicit Injector(uint32_t display_id);
  // Lets go of every key and button this injector pressed and did not release: a viewer that
  // leaves mid-press must not leave a key held on this desktop. A moved-from injector holds
  // nothing; assigning over an injector lets go of what it held first.
  ~Injector();
  Injector(Injector&& other) noexcept;
  Injector& operator=(Injector&& other) noexcept;
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Posts the event of a pointer, scroll or key message (at most one); other kinds are
  // ignored. Key names become key codes through mac_keycode; an unknown name posts nothing.
  // Gives the system's error when this message's event was the first that it did not take:
  // from then on this injector posts nothing (and lets go of nothing when it goes).
  [[nodiscard]] std::optional<platform::Error> apply(const remote_proto::Input& message);

  // The viewer's messages, with coordinates as fractions of the display and m the modifier
  // bits (1 Shift, 2 Control, 4 Option, 8 Command). Each posts at most one event.
  void move(double x, double y, uint8_t m);
  void down(double x, double y, uint8_t b, uint8_t n, uint8_t m);
  void up(double x, double y, uint8_t b, uint8_t n, uint8_t m);
  void scroll(double x, double y, double dx, double dy);
  // key_code: a macOS virtual key code; nothing posts nothing.
  void key(std::optional<uint16_t> key_code, bool down, uint8_t m);

  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  uint8_t buttons = 0;

 private:
  void button(double x, double y, uint8_t b, uint8_t n, uint8_t m, bool down);
  void post(const platform::Event& event);
  [[nodiscard]] platform::Point point(double vx, double vy) const;
  void release_held();

  std::shared_ptr<platform::EventPoster> poster_;
  // Keys pressed and not released, in the order of their presses.
  std::vector<uint16_t> held_keys_;
  // Pressed buttons by the events that release them: bit 0 left, 1 middle and others,
  // 2 right.
  uint8_t held_events_ = 0;
  platform::Point last_point_;
  // Set once the system stopped taking events; `failure_` holds the error until apply gives it.
  bool failed_ = false;
  std::optional<platform::Error> failure_;
};

namespace input {
// The event flags for the modifier bits m.
[[nodiscard]] uint64_t flags(uint8_t m);
// A scroll distance as a wheel value: negated, clamped to +-2000, truncated; NaN gives 0.
[[nodiscard]] int32_t wheel(double distance);
}  // namespace input

}  // namespace nivra::screen

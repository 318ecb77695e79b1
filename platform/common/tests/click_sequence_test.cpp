#include "platform/common/click_sequence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;

TEST(ButtonChange, PressesReleasesAndTheRest) {
  const struct {
    EventType type;
    ButtonChange change;
  } cases[] = {
      {EventType::LeftMouseDown, ButtonChange::press},
      {EventType::RightMouseDown, ButtonChange::press},
      {EventType::OtherMouseDown, ButtonChange::press},
      {EventType::LeftMouseUp, ButtonChange::release},
      {EventType::RightMouseUp, ButtonChange::release},
      {EventType::OtherMouseUp, ButtonChange::release},
      {EventType::MouseMoved, ButtonChange::none},
      {EventType::LeftMouseDragged, ButtonChange::none},
      {EventType::ScrollWheel, ButtonChange::none},
      {EventType::KeyDown, ButtonChange::none},
  };
  for (const auto& c : cases) {
    Event e;
    e.type = c.type;
    EXPECT_EQ(button_change(e), c.change) << static_cast<int>(c.type);
  }
}

// Presses at set times, as a person clicks: the clicks a late continuation is missing go
// before it, and a continuation in time (or a first click) needs none.
TEST(ClickSequence, LateContinuationsGetTheirMissingClicks) {
  const auto t0 = ClickSequence::Clock::time_point{} + 1h;
  const struct {
    std::string name;
    std::chrono::milliseconds gap;  // since the previous press of the button
    int64_t click_state;
    int missing;
  } steps[] = {
      {"first click", 0ms, 1, 0},
      {"double click in time", 200ms, 2, 0},
      {"triple click in time", 200ms, 3, 0},
      {"double click late", 800ms, 2, 1},
      {"triple click late", 800ms, 3, 2},
      {"a fourth click late still needs only two", 800ms, 4, 2},
      {"a single click late needs none", 800ms, 1, 0},
  };
  ClickSequence clicks;
  auto now = t0;
  for (const auto& s : steps) {
    now += s.gap;
    EXPECT_EQ(clicks.press(1, s.click_state, now), s.missing) << s.name;
  }
}

TEST(ClickSequence, EachButtonKeepsItsOwnLastPress) {
  const auto t0 = ClickSequence::Clock::time_point{} + 1h;
  ClickSequence clicks;
  EXPECT_EQ(clicks.press(1, 1, t0), 0);
  EXPECT_EQ(clicks.press(3, 1, t0 + 400ms), 0);
  // The left button's last press is 600ms ago, even though the right one went 200ms ago.
  EXPECT_EQ(clicks.press(1, 2, t0 + 600ms), 1);
  EXPECT_EQ(clicks.press(3, 2, t0 + 700ms), 0);
}

}  // namespace
}  // namespace nivra::platform

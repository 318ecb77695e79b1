// The virtual pointer and keyboard poster against a headless sway, with wev as the client
// that records what arrives.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/permissions.h"
#include "platform/wayland/keymap.h"
#include "platform/wayland/wayland.h"
#include "platform/wlserver/clients.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using wlserver::has_line;

// The lines that come after the first one holding `part` (all of them when none does).
Lines after(const Lines& lines, const std::string& part) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos)
      return Lines(lines.begin() + long(i) + 1, lines.end());
  }
  return lines;
}

class EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sway_ = new wlserver::Sway(); }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sway_->error().empty()) << sway_->error();
    // wev's window fills the output, so its surface coordinates are layout coordinates.
    wev_ = std::make_unique<wlserver::Program>(std::vector<std::string>{"stdbuf", "-oL", "wev"});
    ASSERT_TRUE(wev_->wait_for(
        [](const Lines& lines) {
          return has_line(lines, {"xdg_toplevel", "width: 1920"});
        },
        20s))
        << "wev did not open its window";
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : wev_->lines()) std::fprintf(stderr, "wev: %s\n", line.c_str());
    }
    wev_.reset();
  }

  // Waits until wev printed a line with all the parts.
  bool arrives(const std::vector<std::string>& parts) {
    return wev_->wait_for([&](const Lines& lines) { return has_line(lines, parts); }, 20s);
  }

  static wlserver::Sway* sway_;
  std::unique_ptr<wlserver::Program> wev_;
};
wlserver::Sway* EventsTest::sway_ = nullptr;

Event mouse(EventType type, double x, double y, uint32_t button = 0) {
  return *make_mouse_event(type, Point{x, y}, button);
}

TEST_F(EventsTest, PointerLandsOnTheDisplayWithButtonsAndWheel) {
  auto poster = make_event_poster();
  EXPECT_EQ(poster->display_bounds(display_id_for(wlserver::Sway::output_name())),
            (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(poster->display_bounds(12345), Rect{});

  poster->post(mouse(EventType::MouseMoved, 300.7, 200.2));
  EXPECT_TRUE(arrives({"wl_pointer", "300.000000, 200.000000"}));
  poster->post(mouse(EventType::LeftMouseDown, 640, 480));
  poster->post(mouse(EventType::LeftMouseUp, 640, 480));
  EXPECT_TRUE(arrives({"wl_pointer", "640.000000, 480.000000"}));
  EXPECT_TRUE(arrives({"button", "272", "pressed"}));
  EXPECT_TRUE(arrives({"button", "272", "released"}));
  poster->post(mouse(EventType::RightMouseDown, 10, 10));
  poster->post(mouse(EventType::RightMouseUp, 10, 10));
  EXPECT_TRUE(arrives({"button", "273", "released"}));
  // Beyond the layout: the pointer stops at its edge.
  poster->post(mouse(EventType::MouseMoved, 5000, -40));
  EXPECT_TRUE(arrives({"wl_pointer", "1919.000000, 0.000000"}));

  // One line up, then one pixel-unit click to the left: Wayland counts down and right as
  // positive.
  poster->post(*make_scroll_wheel_event(ScrollUnit::Line, 1, 1, 0, 0));
  EXPECT_TRUE(arrives({"axis:", "vertical", "value: -15.0"}));
  poster->post(*make_scroll_wheel_event(ScrollUnit::Pixel, 2, 0, 60, 0));
  poster->post(*make_scroll_wheel_event(ScrollUnit::Pixel, 2, 0, 40, 0));
  EXPECT_TRUE(arrives({"axis:", "horizontal", "value: -15.0"}));
}

TEST_F(EventsTest, KeysArriveByPositionWithTheirModifiers) {
  auto poster = make_event_poster();
  // The A key's position (mac code 0), then with Shift wanted by the event alone.
  poster->post(*make_keyboard_event(0, true));
  poster->post(*make_keyboard_event(0, false));
  EXPECT_TRUE(arrives({"sym: a", "utf8: 'a'"}));
  auto shifted = *make_keyboard_event(0, true);
  shifted.flags = kFlagShift;
  poster->post(shifted);
  shifted.type = EventType::KeyUp;
  poster->post(shifted);
  EXPECT_TRUE(arrives({"sym: A", "utf8: 'A'"}));
  // Shift was let go after the event: the next plain press is lower case again.
  poster->post(*make_keyboard_event(11, true));  // B
  poster->post(*make_keyboard_event(11, false));
  EXPECT_TRUE(arrives({"sym: b", "utf8: 'b'"}));
  EXPECT_FALSE(has_line(after(wev_->lines(), "utf8: 'A'"), {"sym: B"}));
}

TEST_F(EventsTest, HeldKeysAndButtonsAreLetGoWhenThePosterGoes) {
  // wev prints XKB key codes: evdev codes moved up by 8.
  const std::string key_d = "key: " + std::to_string(KEY_D + 8) + ";";
  auto poster = make_event_poster();
  poster->post(mouse(EventType::MouseMoved, 100, 100));
  ASSERT_TRUE(arrives({"wl_pointer", "100.000000, 100.000000"}));
  poster->post(*make_keyboard_event(2, true));  // D
  poster->post(mouse(EventType::LeftMouseDown, 100, 100));
  ASSERT_TRUE(arrives({key_d, "pressed"}));
  ASSERT_TRUE(arrives({"button", "272", "pressed"}));
  poster.reset();
  EXPECT_TRUE(arrives({key_d, "released"}));
  EXPECT_TRUE(arrives({"button", "272", "released"}));
}

TEST_F(EventsTest, RepeatedPressesOfAHeldKeyEachTypeOnce) {
  // A viewer repeats a held key by sending its press again; each one reaches the client as
  // one new press.
  const std::string key_f = "key: " + std::to_string(KEY_F + 8) + ";";
  auto poster = make_event_poster();
  for (int i = 0; i < 3; ++i) poster->post(*make_keyboard_event(3, true));  // F
  poster->post(*make_keyboard_event(3, false));
  // Each press but the last is let go before the next; wait for all three releases.
  ASSERT_TRUE(wev_->wait_for(
      [&](const Lines& lines) {
        int released = 0;
        for (const auto& line : lines) {
          released +=
              line.find(key_f) != std::string::npos && line.find("released") != std::string::npos;
        }
        return released >= 3;
      },
      20s));
  wev_->stop();
  std::string sequence;
  for (const auto& line : wev_->lines()) {
    if (line.find(key_f) == std::string::npos) continue;
    sequence += line.find("pressed") != std::string::npos ? "P" : "R";
  }
  EXPECT_EQ(sequence, "PRPRPR");
}

TEST_F(EventsTest, TheFactoryPostsHereInAWaylandSession) {
  // The desktop's settings point at sway while it runs: the poster in use is this backend's.
  ASSERT_EQ(desktop_kind(), DesktopKind::Wayland);
  event_poster()->post(mouse(EventType::MouseMoved, 700, 300));
  EXPECT_TRUE(arrives({"wl_pointer", "700.000000, 300.000000"}));
}

TEST_F(EventsTest, InputIsReportedAllowedWhereTheDesktopTakesIt) {
  EXPECT_EQ(input_missing(), std::nullopt);
  // Where the session names a compositor that is not there, nothing pretends input works,
  // even with an X display beside it.
  const std::string real = std::getenv("WAYLAND_DISPLAY");
  setenv("WAYLAND_DISPLAY", "nivra-no-such-compositor", 1);
  const auto missing = input_missing();
  setenv("WAYLAND_DISPLAY", real.c_str(), 1);
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->find("Wayland compositor"), std::string::npos) << *missing;
}

TEST(WaylandLayout, PointsAreLayoutCoordinatesWhereverTheLayoutStarts) {
  // A second output left of and above the first: the layout starts at (-800, -200).
  wlserver::SwayOptions options;
  options.outputs = 2;
  options.config = {"output HEADLESS-2 resolution 800x600 position -800 -200"};
  wlserver::Sway sway(options);
  ASSERT_TRUE(sway.error().empty()) << sway.error();
  auto poster = make_event_poster();
  EXPECT_EQ(poster->display_bounds(display_id_for("HEADLESS-1")), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(poster->display_bounds(display_id_for("HEADLESS-2")), (Rect{-800, -200, 800, 600}));
  ASSERT_TRUE(sway.swaymsg({"focus", "output", "HEADLESS-1"}));
  wlserver::Program wev({"stdbuf", "-oL", "wev"});
  auto has = [](const Lines& lines, const std::string& part) {
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(wev.wait_for([&](const Lines& l) { return has(l, "width: 1920"); }, 20s));
  poster->post(mouse(EventType::MouseMoved, 300, 200));
  EXPECT_TRUE(wev.wait_for([&](const Lines& l) { return has(l, "300.000000, 200.000000"); }, 20s));
}

TEST(WaylandKeymap, KeysAreFoundByTheirPosition) {
  EXPECT_EQ(Keymap::from_text("xkb_keymap {"), nullptr);
  setenv("XKB_DEFAULT_LAYOUT", "de", 1);
  auto german = Keymap::from_defaults();
  unsetenv("XKB_DEFAULT_LAYOUT");
  ASSERT_NE(german, nullptr);
  struct Case {
    uint16_t mac;
    uint32_t evdev;
  };
  // Positions, not letters: the key right of Tab is Q's position whatever the layout, and
  // the German layout's Z sits at the US Y position.
  for (const Case c : {Case{0, KEY_A}, Case{12, KEY_Q}, Case{16, KEY_Y}, Case{6, KEY_Z},
                       Case{36, KEY_ENTER}, Case{56, KEY_LEFTSHIFT}, Case{49, KEY_SPACE}}) {
    EXPECT_EQ(german->evdev_code_for(c.mac), c.evdev) << c.mac;
  }
  EXPECT_EQ(german->evdev_code_for(0xffff), std::nullopt);
  // Shift held shows in the state sent with the keys, and goes when it is let go.
  EXPECT_NE(german->update(KEY_LEFTSHIFT, true).depressed, 0u);
  EXPECT_EQ(german->update(KEY_LEFTSHIFT, false).depressed, 0u);
}

TEST(WaylandDisplays, IdsComeFromOutputNames) {
  EXPECT_EQ(display_id_for("HEADLESS-1"), display_id_for("HEADLESS-1"));
  EXPECT_NE(display_id_for("HEADLESS-1"), display_id_for("HEADLESS-2"));
  EXPECT_NE(display_id_for(""), 0u);
}

}  // namespace
}  // namespace nivra::platform::wayland

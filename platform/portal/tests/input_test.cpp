// Events to RemoteDesktop portal calls, and the restore token file.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/portal/portal.h"

namespace nivra::platform::portal {
namespace {

using Kind = InputCall::Kind;

InputCall motion(double x, double y) { return {Kind::Motion, x, y, 0, false, 0}; }
InputCall button(uint32_t code, bool down) { return {Kind::Button, 0, 0, code, down, 0}; }
InputCall key(uint32_t code, bool down) { return {Kind::Key, 0, 0, code, down, 0}; }
InputCall axis(uint32_t which, int32_t steps) { return {Kind::Axis, 0, 0, which, false, steps}; }

Event mouse(EventType type, double x, double y, uint32_t b = 0, uint64_t flags = 0) {
  Event e = *make_mouse_event(type, {x, y}, b);
  e.flags = flags;
  return e;
}
Event keyboard(uint16_t code, bool down, uint64_t flags = 0) {
  Event e = *make_keyboard_event(code, down);
  e.flags = flags;
  return e;
}

constexpr Point kOrigin{100, 50};
constexpr Point kSize{640, 480};

TEST(InputMapper, EventsBecomePortalCalls) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<InputCall> calls;  // those of the last event
  };
  const std::vector<Case> cases = {
      {"motion is relative to the shared display",
       {mouse(EventType::MouseMoved, 110.7, 60.2)},
       {motion(10, 10)}},
      {"motion off the display is held at its edge",
       {mouse(EventType::MouseMoved, 5000, -20)},
       {motion(639, 0)}},
      {"left press",
       {mouse(EventType::LeftMouseDown, 100, 50)},
       {motion(0, 0), button(BTN_LEFT, true)}},
      {"right release after its press",
       {mouse(EventType::RightMouseDown, 100, 50), mouse(EventType::RightMouseUp, 100, 50)},
       {motion(0, 0), button(BTN_RIGHT, false)}},
      {"a release of a button not held is only a motion",
       {mouse(EventType::LeftMouseUp, 100, 50)},
       {motion(0, 0)}},
      {"middle and back buttons",
       {mouse(EventType::OtherMouseDown, 100, 50, 3)},
       {motion(0, 0), button(BTN_SIDE, true)}},
      {"a key by its position", {keyboard(0x00, true)}, {key(KEY_A, true)}},
      {"a held key pressed again types once more",
       {keyboard(0x00, true), keyboard(0x00, true)},
       {key(KEY_A, false), key(KEY_A, true)}},
      {"a stray key release is dropped", {keyboard(0x00, false)}, {}},
      {"modifier flags hold for the one event",
       {keyboard(0x00, true, kFlagShift | kFlagControl)},
       {key(KEY_LEFTSHIFT, true), key(KEY_LEFTCTRL, true), key(KEY_A, true),
        key(KEY_LEFTCTRL, false), key(KEY_LEFTSHIFT, false)}},
      {"a held modifier not in the flags is let go for the event",
       {keyboard(0x38, true), keyboard(0x00, true)},
       {key(KEY_LEFTSHIFT, false), key(KEY_A, true), key(KEY_LEFTSHIFT, true)}},
      {"wheel lines: up is negative",
       {*make_scroll_wheel_event(ScrollUnit::Line, 2, 3, -1, 0)},
       {axis(0, -3), axis(1, 1)}},
      {"wheel pixels gather into clicks",
       {*make_scroll_wheel_event(ScrollUnit::Pixel, 1, 60, 0, 0),
        *make_scroll_wheel_event(ScrollUnit::Pixel, 1, 60, 0, 0)},
       {axis(0, -1)}},
      {"a huge wheel step is capped",
       {*make_scroll_wheel_event(ScrollUnit::Line, 1, -1000, 0, 0)},
       {axis(0, 20)}},
  };
  for (const auto& c : cases) {
    InputMapper mapper(&evdev_key_for);
    std::vector<InputCall> last;
    for (const auto& e : c.events) last = mapper.map(e, kOrigin, kSize);
    EXPECT_EQ(last, c.calls) << c.name;
  }
}

TEST(InputMapper, EverythingHeldIsLetGo) {
  InputMapper mapper(&evdev_key_for);
  (void)mapper.map(keyboard(0x00, true), kOrigin, kSize);
  (void)mapper.map(mouse(EventType::LeftMouseDown, 120, 60), kOrigin, kSize);
  (void)mapper.map(mouse(EventType::RightMouseDown, 120, 60), kOrigin, kSize);
  (void)mapper.map(mouse(EventType::RightMouseUp, 120, 60), kOrigin, kSize);
  EXPECT_EQ(mapper.release_all(),
            (std::vector<InputCall>{key(KEY_A, false), button(BTN_LEFT, false)}));
  EXPECT_TRUE(mapper.release_all().empty());
}

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nivra-token-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TokenFile, KeptPrivatelyAndReadBack) {
  const auto file = dir_ / "data" / "token";
  EXPECT_EQ(read_token(file), std::nullopt);
  ASSERT_TRUE(write_token(file, "0f1e2d3c-aaaa-bbbb"));
  EXPECT_EQ(read_token(file), "0f1e2d3c-aaaa-bbbb");
  ASSERT_TRUE(write_token(file, "second"));
  EXPECT_EQ(read_token(file), "second");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "data"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(TokenFile, PlantedLinksAreNeitherFollowedNorWrittenThrough) {
  const auto target = dir_ / "elsewhere";
  { std::ofstream(target) << "secret-token"; }
  const auto file = dir_ / "token";
  std::filesystem::create_symlink(target, file);
  EXPECT_EQ(read_token(file), std::nullopt);
  ASSERT_TRUE(write_token(file, "mine"));
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(read_token(file), "mine");
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "secret-token");
}

TEST_F(TokenFile, OddContentIsNoToken) {
  const auto file = dir_ / "token";
  for (const std::string& text :
       {std::string(), std::string("two words"), std::string("bad\x01"), std::string(600, 'a')}) {
    { std::ofstream(file, std::ios::trunc) << text; }
    EXPECT_EQ(read_token(file), std::nullopt) << text.size();
    EXPECT_FALSE(write_token(dir_ / "other", text)) << text.size();
  }
  std::filesystem::create_directory(dir_ / "folder");
  EXPECT_EQ(read_token(dir_ / "folder"), std::nullopt);
}

}  // namespace
}  // namespace nivra::platform::portal

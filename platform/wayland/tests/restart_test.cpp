// The poster and the clipboard when their compositor goes away and another one starts: both
// serve the next one without being made anew.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/wayland.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::wayland {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::optional<std::string> paste_text() {
  FILE* pipe = popen("wl-paste --no-newline 2>/dev/null", "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Starts wev in the running sway, moves the pointer to (x, y) and waits for it there.
bool pointer_arrives(EventPoster& poster, int x, int y) {
  wlserver::Program wev({"stdbuf", "-oL", "wev"});
  auto has = [](const Lines& lines, const std::string& part) {
    for (const auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  if (!wev.wait_for([&](const Lines& l) { return has(l, "width: 1920"); }, 20s)) return false;
  const std::string where = std::to_string(x) + ".000000, " + std::to_string(y) + ".000000";
  poster.post(*make_mouse_event(EventType::MouseMoved, Point{double(x), double(y)}, 0));
  return wev.wait_for([&](const Lines& l) { return has(l, where); }, 20s);
}

TEST(WaylandRestart, PosterAndClipboardServeTheNextCompositor) {
  auto poster = make_event_poster();
  auto clip = make_clipboard();
  {
    wlserver::Sway first;
    ASSERT_TRUE(first.error().empty()) << first.error();
    EXPECT_TRUE(pointer_arrives(*poster, 100, 100));
    clip->write_text("first");
    EXPECT_EQ(paste_text(), "first");
  }
  const int64_t before = clip->change_count();
  wlserver::Sway second;
  ASSERT_TRUE(second.error().empty()) << second.error();
  EXPECT_TRUE(pointer_arrives(*poster, 200, 150));
  clip->write_text("second");
  EXPECT_EQ(paste_text(), "second");
  EXPECT_NE(clip->change_count(), before);
  EXPECT_EQ(clip->read_text(), "second");
}

}  // namespace
}  // namespace nivra::platform::wayland

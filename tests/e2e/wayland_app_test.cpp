// The real application on a private headless sway, its windows Wayland clients, with the real
// page driven through WebKitWebDriver, against the local meeting point and the browser viewer:
// consent, frames, input, keep-awake on the app's own windows, and the end from the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wlserver/clients.h"
#include "platform/wlserver/sway.h"
#include "tests/e2e/app_session.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace wl = nivra::platform::wlserver;
using Lines = std::vector<std::string>;
using nivra::e2e::eventually;
using nivra::platform::wlserver::has_line;

// The windows in sway's tree titled `title`.
std::vector<json> windows_titled(const wl::Sway& sway, const std::string& title) {
  std::vector<json> found;
  auto tree = sway.swaymsg({"-t", "get_tree", "-r"});
  if (!tree) return found;
  std::function<void(const json&)> walk = [&](const json& node) {
    if (!node.is_object()) return;
    if (node.contains("pid") && node.value("name", json()) == title) found.push_back(node);
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (node.contains(key)) {
        for (const auto& child : node[key]) walk(child);
      }
    }
  };
  walk(json::parse(*tree, nullptr, false));
  return found;
}

// A point of a window on the screen, and its height within the window.
struct Point {
  int x = 0, y = 0, local_y = 0;
};

bool inside(const json& rect, int x, int y) {
  const int left = rect["x"].get<int>(), top = rect["y"].get<int>();
  return x >= left && x < left + rect["width"].get<int>() && y >= top &&
         y < top + rect["height"].get<int>();
}

// The floating windows in sway's tree, which lie over the tiled ones.
std::vector<json> floating_rects(const json& node) {
  std::vector<json> out;
  if (!node.is_object()) return out;
  if (node.contains("floating_nodes")) {
    for (const auto& f : node["floating_nodes"]) out.push_back(f["rect"]);
  }
  if (node.contains("nodes")) {
    for (const auto& child : node["nodes"]) {
      auto more = floating_rects(child);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// A point of the window titled `title` that no floating window covers, once the client has
// been configured at the size sway's tree shows it at (its `configure` lines, as wev prints
// them, name that size); nothing before.
std::optional<Point> open_spot(const wl::Sway& sway, const std::string& title,
                               const Lines& printed) {
  auto views = windows_titled(sway, title);
  if (views.size() != 1 || !views[0].value("visible", false)) return std::nullopt;
  const auto rect = views[0]["rect"];
  const int w = rect["width"].get<int>(), h = rect["height"].get<int>();
  if (w <= 0 || h <= 0) return std::nullopt;
  if (!has_line(printed, {"configure", "width: " + std::to_string(w) + ";",
                          "height: " + std::to_string(h)})) {
    return std::nullopt;
  }
  auto tree = sway.swaymsg({"-t", "get_tree", "-r"});
  if (!tree) return std::nullopt;
  const auto floating = floating_rects(json::parse(*tree, nullptr, false));
  for (int row : {2, 1, 3}) {
    const Point p{rect["x"].get<int>() + w / 2, rect["y"].get<int>() + h * row / 4, h * row / 4};
    bool covered = false;
    for (const auto& f : floating) covered = covered || inside(f, p.x, p.y);
    if (!covered) return p;
  }
  return std::nullopt;
}

// A binary PPM image ("P6", 8 bits) as grim writes it; nothing when it is not one.
std::optional<nivra::e2e::Picture> read_ppm(const std::string& ppm) {
  int width = 0, height = 0, max = 0, used = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &used) != 3 || max != 255 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  const size_t size = size_t(width) * size_t(height) * 3;
  if (ppm.size() < size_t(used) + 1 + size) return std::nullopt;
  nivra::e2e::Picture p;
  p.width = width;
  p.height = height;
  const auto* start = reinterpret_cast<const uint8_t*>(ppm.data()) + used + 1;
  p.rgb.assign(start, start + size);
  return p;
}

// The application on a private headless sway, one for each test, with no X display to fall
// back to.
class WaylandAppE2E : public nivra::e2e::AppSessionE2e {
 protected:
  WaylandAppE2E() : AppSessionE2e("wayland") {}

  // The screen within the rectangle that holds the app's windows, through grim.
  std::optional<nivra::e2e::Picture> app_windows_picture(std::string& why) override {
    int left = 1 << 30, top = 1 << 30, right = 0, bottom = 0;
    for (const auto& view : windows_titled(*sway_, "Nivra Remote")) {
      const auto& r = view["rect"];
      left = std::min(left, r["x"].get<int>());
      top = std::min(top, r["y"].get<int>());
      right = std::max(right, r["x"].get<int>() + r["width"].get<int>());
      bottom = std::max(bottom, r["y"].get<int>() + r["height"].get<int>());
    }
    if (right <= left || bottom <= top) {
      why = "no window of the application is shown";
      return std::nullopt;
    }
    const std::string geometry = std::to_string(left) + "," + std::to_string(top) + " " +
                                 std::to_string(right - left) + "x" + std::to_string(bottom - top);
    std::string ppm;
    if (FILE* p = ::popen(("grim -t ppm -g '" + geometry + "' - 2>/dev/null").c_str(), "r")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) ppm.append(buf, n);
      ::pclose(p);
    }
    auto picture = read_ppm(ppm);
    if (!picture) why = "grim gave no picture of " + geometry;
    return picture;
  }

  void SetUp() override {
    wl::SwayOptions options;
    options.width = 1280;
    options.height = 800;
    options.config = {"default_border none"};
    sway_ = std::make_unique<wl::Sway>(options);
    ASSERT_TRUE(sway_->error().empty()) << sway_->error();
    if (const char* display = std::getenv("DISPLAY")) old_display_ = display;
    ::unsetenv("DISPLAY");
    AppSessionE2e::SetUp();
  }

  void TearDown() override {
    // Where sway put each window, while the app's are still there.
    if (HasFailure() && sway_) {
      std::fprintf(stderr, "sway's tree:\n%s\n",
                   sway_->swaymsg({"-t", "get_tree"}).value_or("(no answer)").c_str());
    }
    AppSessionE2e::TearDown();
    if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1);
    sway_.reset();
  }

  std::unique_ptr<wl::Sway> sway_;
  std::optional<std::string> old_display_;
};

TEST_F(WaylandAppE2E, ConsentFramesInputKeepAwakeAndEnd) {
  ASSERT_EQ(windows_titled(*sway_, "Nivra Remote").size(), 1u) << "the main window is no view";
  // The person works in a window of their own while the viewer asks: it has the keys.
  wl::Program wev({"stdbuf", "-oL", "wev"});
  auto print_wev = [&] {
    for (const auto& line : wev.lines()) std::fprintf(stderr, "wev: %s\n", line.c_str());
  };
  ASSERT_TRUE(eventually([&] {
    auto views = windows_titled(*sway_, "wev");
    return views.size() == 1 && views[0].value("focused", false);
  })) << "wev never had the focus";

  auto& v = viewer("Ann Helper", "s-1");
  ASSERT_TRUE(consent_shows("Ann Helper"));
  save_screenshot("consent");
  ASSERT_TRUE(click_button("Allow control"));
  ASSERT_TRUE(v.next_of("answered", 30s));
  ASSERT_TRUE(v.next_of("open", 30s));
  auto mode = next_host_message(v, "mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["control"], true);

  // The session bar opens on the overlay layer, no view of the tree, and the viewer's first
  // keys still go to the person's window, not to the bar. The desktop is held awake on the
  // app's windows.
  EXPECT_TRUE(eventually([&] { return driver_.window_handles().size() == 2; }))
      << "the session bar did not open";
  EXPECT_EQ(windows_titled(*sway_, "Nivra Remote").size(), 1u) << "the session bar is a view";
  EXPECT_TRUE(eventually([&] {
    auto views = windows_titled(*sway_, "wev");
    return views.size() == 1 && views[0].value("focused", false);
  })) << "the session bar took the focus";
  bool typed = false;
  for (int tries = 0; tries < 10 && !typed; ++tries) {
    const size_t from = wev.lines().size();
    ASSERT_TRUE(v.send({{"type", "send"}, {"text", R"({"t":"key","code":"KeyA","down":true})"}}));
    ASSERT_TRUE(v.send({{"type", "send"}, {"text", R"({"t":"key","code":"KeyA","down":false})"}}));
    typed = wev.wait_for(
        [&](const Lines& l) {
          return has_line(Lines(l.begin() + long(std::min(from, l.size())), l.end()),
                          {"sym: a", "utf8: 'a'"});
        },
        2s);
  }
  EXPECT_TRUE(typed) << "the viewer's keys did not reach the person's window";
  if (!typed) print_wev();
  EXPECT_TRUE(eventually([&] {
    auto views = windows_titled(*sway_, "Nivra Remote");
    return !views.empty() && views[0].value("inhibit_idle", false);
  })) << "keep-awake did not reach the app's windows";

  // Frames: a terminal beside the app's windows keeps printing.
  wl::Program ticker({"foot", "sh", "-c", "while :; do date +%s.%N; sleep 0.03; done"});
  ASSERT_TRUE(v.send({{"type", "wait-frames"}, {"count", 10}, {"timeoutMs", 30000}}));
  auto stats = v.next_of("stats", 40s);
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->value("framesDecoded", 0), 10) << stats->dump();
  EXPECT_EQ(stats->value("frameWidth", 0), 1280) << stats->dump();

  // Input: the viewer's pointer reaches a Wayland client where it pointed. wev's first
  // configure is sway's 0x0 before it maps; the point is chosen once sway has given it its tile
  // and the tree shows it there, and away from any floating window.
  std::optional<Point> target;
  const bool placed = eventually(
      [&] {
        target = open_spot(*sway_, "wev", wev.lines());
        return target.has_value();
      },
      60s);
  if (!placed) print_wev();
  ASSERT_TRUE(placed) << "wev was not given its place";
  bool felt = false;
  for (int tries = 0; tries < 40 && !felt; ++tries) {
    if (auto spot = open_spot(*sway_, "wev", wev.lines())) target = spot;
    // Back and forth by a few points, so that every try is a motion.
    const int x = target->x + (tries % 2 ? 4 : -4);
    const int y = target->y;
    json move = {{"t", "move"}, {"x", x / 1280.0}, {"y", y / 800.0}, {"m", 0}};
    ASSERT_TRUE(v.send({{"type", "send"}, {"text", move.dump()}}));
    const std::string at_y = ", " + std::to_string(target->local_y) + ".000000";
    felt = wev.wait_for(
        [&](const Lines& l) {
          return has_line(l, {"wl_pointer", "motion", at_y}) ||
                 has_line(l, {"wl_pointer", "enter", at_y});
        },
        1s);
  }
  EXPECT_TRUE(felt) << "the pointer never reached wev where the viewer put it";
  if (!felt) print_wev();

  // End from the session bar: its button at the right end of the bar, which sits at the top
  // centre (460 x 46 points, 34 below the top), takes a click though the bar takes no keys.
  // The viewer is told why, and the bar goes.
  const double end_x = (1280 + 460) / 2.0 - 60, end_y = 34 + 23;
  json press = {{"t", "down"}, {"x", end_x / 1280}, {"y", end_y / 800}, {"b", 0}};
  json release = {{"t", "up"}, {"x", end_x / 1280}, {"y", end_y / 800}, {"b", 0}};
  ASSERT_TRUE(v.send({{"type", "send"}, {"text", press.dump()}}));
  ASSERT_TRUE(v.send({{"type", "send"}, {"text", release.dump()}}));
  auto bye = next_host_message(v, "bye");
  ASSERT_TRUE(bye) << "a click on the bar's End session ended nothing";
  EXPECT_EQ((*bye)["reason"], "the person at the other computer ended the session");
  EXPECT_TRUE(eventually([&] { return driver_.window_handles().size() == 1; }))
      << "the session bar stayed";
}

}  // namespace

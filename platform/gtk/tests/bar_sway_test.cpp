// The session bar on a private headless sway: at the top centre above every window, a
// fullscreen one included, and never taking the keys from the person's window (wev).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/gtk/tests/bar_fixture.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::bar_test {
namespace {

using nlohmann::json;
namespace wl = wlserver;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;

// The output as grim sees it, as three bytes a pixel; empty when it could not be read.
std::vector<uint8_t> screenshot(int& width, int& height) {
  const std::string ppm = run("grim -t ppm - 2>/dev/null");
  int maxval = 0, used = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &used) != 3 ||
      maxval != 255)
    return {};
  const size_t start = size_t(used) + 1, size = size_t(width) * size_t(height) * 3;
  if (ppm.size() < start + size) return {};
  return std::vector<uint8_t>(ppm.begin() + long(start), ppm.begin() + long(start + size));
}

Box bar_on_screen() {
  int width = 0, height = 0;
  const auto rgb = screenshot(width, height);
  return rgb.empty() ? Box{} : colour_box(rgb, width, height);
}

// Every view in sway's tree, with whether it has the focus.
std::vector<json> views(const wl::Sway& sway) {
  std::vector<json> found;
  auto tree = sway.swaymsg({"-t", "get_tree", "-r"});
  if (!tree) return found;
  std::function<void(const json&)> walk = [&](const json& node) {
    if (!node.is_object()) return;
    if (node.contains("pid")) found.push_back(node);
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (node.contains(key)) {
        for (const auto& child : node[key]) walk(child);
      }
    }
  };
  walk(json::parse(*tree, nullptr, false));
  return found;
}

bool wev_has_focus(const wl::Sway& sway) {
  for (const auto& v : views(sway))
    if (v.value("app_id", json()) == "wev" && v.value("focused", false)) return true;
  return false;
}

// Types `key` with a virtual keyboard until wev prints it. Each wtype brings a keyboard of its
// own, whose first key can be lost while clients bind it, so a few tries are allowed.
bool wev_got_key(wl::Program& wev, const std::string& key) {
  for (int tries = 0; tries < 5; ++tries) {
    const size_t from = wev.lines().size();
    (void)run("wtype " + key);
    if (wev.wait_for(
            [&](const std::vector<std::string>& lines) {
              for (size_t i = from; i < lines.size(); ++i)
                if (lines[i].find("sym: " + key) != std::string::npos) return true;
              return false;
            },
            2s))
      return true;
  }
  return false;
}

TEST(SessionBarOnSway, SitsAtTheTopCentreAboveFullScreenAndLeavesTheKeysToThePerson) {
  wl::SwayOptions options;
  options.width = kScreenWidth;
  options.height = kScreenHeight;
  wl::Sway sway(options);
  ASSERT_TRUE(sway.error().empty()) << sway.error();
  ::unsetenv("DISPLAY");

  // The person's own window has the focus before the bar opens.
  wl::Program wev({"stdbuf", "-oL", "wev"});
  ASSERT_TRUE(wait_for([&] { return wev_has_focus(sway); })) << "wev never had the focus";

  run_shell("bar-sway", [&](Shell& shell, const std::atomic<bool>& shown) {
    build_bar(shell);
    ASSERT_TRUE(wait_for([&] { return shown.load(); })) << "the bar's page did not load";

    // On the overlay layer at the top centre: no window of the tree, and where the Part puts it.
    const Box expected{(kScreenWidth - kWidth) / 2, kTop, kWidth, kHeight};
    Box seen;
    const bool placed = wait_for([&] {
      seen = bar_on_screen();
      return seen.x == expected.x && seen.y == expected.y && seen.width == expected.width &&
             seen.height == expected.height;
    });
    EXPECT_TRUE(placed) << "the bar is at " << seen.x << "," << seen.y << " " << seen.width << "x"
                        << seen.height;
    for (const auto& v : views(sway))
      EXPECT_NE(v.value("pid", 0), ::getpid()) << "the bar is a window of the tree: " << v.dump();

    // The keys typed after it opened go to the person's window.
    EXPECT_TRUE(wev_has_focus(sway)) << "the bar took the focus";
    EXPECT_TRUE(wev_got_key(wev, "q")) << "a key typed after the bar opened missed wev";

    // A fullscreen window does not hide it.
    ASSERT_TRUE(sway.swaymsg({"[app_id=wev] fullscreen enable"}));
    ASSERT_TRUE(wait_for([&] {
      for (const auto& v : views(sway))
        if (v.value("app_id", json()) == "wev") return v.value("fullscreen_mode", 0) == 1;
      return false;
    }));
    seen = {};
    EXPECT_TRUE(wait_for([&] {
      seen = bar_on_screen();
      return seen.x == expected.x && seen.y == expected.y && seen.width == expected.width;
    })) << "over a fullscreen window the bar is at "
        << seen.x << "," << seen.y << " " << seen.width << "x" << seen.height;
    EXPECT_TRUE(wev_got_key(wev, "w"));
  });
}

}  // namespace
}  // namespace nivra::platform::bar_test

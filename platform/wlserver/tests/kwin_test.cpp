// The headless KDE desktop the KDE tests run on: what it offers clients, the test's own keys
// and screenshots, and that nothing it started (or its bus started) outlives it.
#include "platform/wlserver/kwin.h"

#include <gtest/gtest.h>
#include <wayland-client.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wlserver/sway.h"

namespace nivra::platform::wlserver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::set<std::string> globals() {
  std::set<std::string> names;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return names;
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
        static_cast<std::set<std::string>*>(data)->insert(interface);
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &listener, &names);
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return names;
}

// The processes whose environment names `runtime_dir` as theirs.
std::vector<std::string> processes_of(const std::string& runtime_dir) {
  std::vector<std::string> found;
  const std::string wanted = "XDG_RUNTIME_DIR=" + runtime_dir;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable != wanted) continue;
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      found.push_back(entry.path().filename().string() + " " + name);
      break;
    }
  }
  return found;
}

bool has_line_with(const Lines& lines, const std::vector<std::string>& parts) {
  for (const auto& line : lines) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

TEST(HeadlessKwin, OffersTheLayerShellNotTheWlrToolsTakesTheTestsKeysAndLeavesNothing) {
  std::string runtime_dir;
  {
    KwinOptions options;
    options.width = 640;
    options.height = 400;
    options.scale = 2;
    options.portals = true;
    Kwin kde(options);
    if (!kde.missing().empty()) GTEST_SKIP() << kde.missing();
    ASSERT_EQ(kde.error(), "");
    runtime_dir = kde.runtime_dir();

    // The session bar's overlay layer is there; screen and input go through the portal, as
    // the wlr protocols are not.
    const auto names = globals();
    EXPECT_TRUE(names.count("zwlr_layer_shell_v1"));
    EXPECT_TRUE(names.count("xdg_wm_base"));
    EXPECT_FALSE(names.count("zwlr_screencopy_manager_v1"));
    EXPECT_FALSE(names.count("zwlr_virtual_pointer_manager_v1"));

    // The test's keys reach the focused window.
    Program wev({"stdbuf", "-oL", "wev"});
    ASSERT_TRUE(wev.wait_for(
        [](const Lines& l) {
          return has_line_with(l, {"wl_keyboard", "enter"});
        },
        30s))
        << "wev got no keyboard focus";
    constexpr uint32_t kKeyA = 30;  // evdev
    EXPECT_TRUE(kde.tap({kKeyA}, 0));
    EXPECT_TRUE(wev.wait_for([](const Lines& l) { return has_line_with(l, {"sym: a"}); }, 10s));

    // Screenshots come in the output's pixels.
    const auto shot = kde.screenshot();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 1280);
    EXPECT_EQ(shot->height, 800);
  }
  // What the bus started ends with it, soon after.
  auto left = processes_of(runtime_dir);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    left = processes_of(runtime_dir);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace nivra::platform::wlserver

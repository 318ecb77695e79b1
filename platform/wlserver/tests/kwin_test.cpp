// The headless KDE desktop the KDE tests run on: what it offers clients, the test's own keys
// and screenshots, and that nothing it started (or its bus started) outlives it.
#include "platform/wlserver/kwin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wlserver/clients.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::wlserver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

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
    const auto names = offered_interfaces();
    EXPECT_TRUE(names.count("zwlr_layer_shell_v1"));
    EXPECT_TRUE(names.count("xdg_wm_base"));
    EXPECT_FALSE(names.count("zwlr_screencopy_manager_v1"));
    EXPECT_FALSE(names.count("zwlr_virtual_pointer_manager_v1"));

    // The test's keys reach the focused window.
    Program wev({"stdbuf", "-oL", "wev"});
    ASSERT_TRUE(wev.wait_for(
        [](const Lines& l) {
          return has_line(l, {"wl_keyboard", "enter"});
        },
        30s))
        << "wev got no keyboard focus";
    constexpr uint32_t kKeyA = 30;  // evdev
    EXPECT_TRUE(kde.tap({kKeyA}, 0));
    EXPECT_TRUE(wev.wait_for([](const Lines& l) { return has_line(l, {"sym: a"}); }, 10s));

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

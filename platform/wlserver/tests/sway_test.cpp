// The headless desktop the Wayland tests run on: clients reach it, and nothing it started
// outlives it.
#include "platform/wlserver/sway.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wlserver/clients.h"

namespace nivra::platform::wlserver {
namespace {

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(HeadlessSway, ClientsConnectAndEverythingStopsAtTheEnd) {
  const char* before = std::getenv("WAYLAND_DISPLAY");
  const std::string before_value = before ? before : "";
  pid_t sway_pid = -1;
  {
    SwayOptions options;
    options.media = true;
    Sway sway(options);
    ASSERT_TRUE(sway.error().empty()) << sway.error();
    sway_pid = sway.sway_pid();
    ASSERT_STREQ(std::getenv("WAYLAND_DISPLAY"), sway.wayland_display().c_str());
    ASSERT_STREQ(std::getenv("XDG_SESSION_TYPE"), "wayland");

    const auto names = offered_interfaces();
    ASSERT_FALSE(names.empty()) << "no client reaches the desktop";
    // What the backends need: an output to point at, a seat, and the wlroots protocols for
    // input and the clipboard.
    for (const char* name :
         {"wl_output", "wl_seat", "zxdg_output_manager_v1", "zwlr_virtual_pointer_manager_v1",
          "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"}) {
      EXPECT_TRUE(names.count(name)) << name;
    }
    auto outputs = sway.swaymsg({"-t", "get_outputs", "-r"});
    ASSERT_TRUE(outputs);
    EXPECT_NE(outputs->find("\"width\": 1920"), std::string::npos) << *outputs;
    // PipeWire answers on its socket in the private runtime folder.
    EXPECT_EQ(std::system("pw-cli info 0 >/dev/null 2>&1"), 0);
  }
  EXPECT_TRUE(gone(sway_pid));
  const char* after = std::getenv("WAYLAND_DISPLAY");
  EXPECT_EQ(after ? after : "", before_value);
}

TEST(HeadlessSway, ProgramsPrintLinesThatCanBeWaitedFor) {
  Program program({"sh", "-c", "echo one; echo two; sleep 60"});
  ASSERT_TRUE(program.running());
  EXPECT_TRUE(program.wait_for([](const auto& lines) { return lines.size() == 2; },
                               std::chrono::seconds(20)));
  program.stop();
  EXPECT_EQ(program.lines(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace nivra::platform::wlserver

// The headless desktop the Wayland tests run on: clients reach it, and nothing it started
// outlives it.
#include "platform/wlserver/sway.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace nivra::platform::wlserver {
namespace {

std::set<std::string> globals_of(wl_display* display) {
  std::set<std::string> names;
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
        static_cast<std::set<std::string>*>(data)->insert(interface);
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &listener, &names);
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  return names;
}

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

    wl_display* display = wl_display_connect(nullptr);
    ASSERT_NE(display, nullptr);
    const auto names = globals_of(display);
    wl_display_disconnect(display);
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

// Keep-awake on a headless sway. foot stands in for the app's window (the inhibitor goes on
// the windows of the process it is made for), and swayidle, with a short timeout, is the
// desktop's idle timer: it must not fire while user activity is being declared, and must
// fire once the declarations stop and the hold runs out.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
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

bool has(const Lines& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// swayidle's log names the command too; its output is a line of its own.
bool went_idle(const Lines& lines) {
  for (const auto& line : lines) {
    if (line == "IS-IDLE") return true;
  }
  return false;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The windows in sway's tree whose app_id is `app_id`.
std::vector<nlohmann::json> windows(const wlserver::Sway& sway, const std::string& app_id) {
  std::vector<nlohmann::json> found;
  auto tree = sway.swaymsg({"-t", "get_tree", "-r"});
  if (!tree) return found;
  const auto root = nlohmann::json::parse(*tree, nullptr, false);
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (!node.is_object()) return;
    if (node.value("app_id", nlohmann::json()) == app_id) found.push_back(node);
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (node.contains(key)) {
        for (const auto& child : node[key]) walk(child);
      }
    }
  };
  walk(root);
  return found;
}

std::optional<bool> inhibits_idle(const wlserver::Sway& sway) {
  auto found = windows(sway, "foot");
  if (found.size() != 1) return std::nullopt;
  return found[0].value("inhibit_idle", false);
}

TEST(WaylandPower, IdleTimerHeldWhileActivityIsDeclaredAndFreedAfter) {
  wlserver::Sway sway;
  ASSERT_TRUE(sway.error().empty()) << sway.error();
  wlserver::Program foot({"foot"});
  ASSERT_TRUE(within(30s, [&] { return windows(sway, "foot").size() == 1; })) << "no foot window";
  const auto pid = windows(sway, "foot")[0].value("pid", pid_t{0});
  ASSERT_GT(pid, 0);

  // The session bus of the private desktop offers no Inhibit portal, as on sway itself.
  auto power = make_power_manager(5s, pid);
  wlserver::Program timer(
      {"sh", "-c", "exec swayidle -d timeout 2 'echo IS-IDLE' resume 'echo RESUMED' 2>&1"});
  ASSERT_TRUE(timer.wait_for([](const Lines& l) { return has(l, "Register with timeout"); }, 30s))
      << "swayidle did not start";
  uint32_t assertion = 0;
  ASSERT_EQ(power->declare_user_activity("test", UserActiveType::Local, &assertion), 0);
  EXPECT_EQ(assertion, 1u);
  EXPECT_EQ(inhibits_idle(sway), true);

  // Held well past the idle timeout, renewed as a session renews it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(power->declare_user_activity("test", UserActiveType::Local, &assertion), 0);
    EXPECT_EQ(assertion, 1u);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_FALSE(went_idle(timer.lines())) << "the desktop went idle while held";

  // No more declarations: the hold runs out and the timer fires, with the manager still there.
  EXPECT_TRUE(timer.wait_for(went_idle, 60s)) << "the desktop never went idle after the hold";
  EXPECT_EQ(inhibits_idle(sway), false);

  // A later declaration takes a new hold; the manager's end lets it go.
  EXPECT_EQ(power->declare_user_activity("test", UserActiveType::Local, &assertion), 0);
  EXPECT_EQ(inhibits_idle(sway), true);
  power.reset();
  EXPECT_EQ(inhibits_idle(sway), false);
}

TEST(WaylandPower, FailsWhereNothingCanHoldTheDesktopAwake) {
  wlserver::Sway sway;
  ASSERT_TRUE(sway.error().empty()) << sway.error();
  struct Case {
    const char* what;
    const char* swaysock;  // null: unset
    const char* bus;
  };
  // This test process has no window in sway, where a portal on the bus must not stand in
  // for sway; elsewhere there is neither sway nor a session bus.
  const std::string real = std::getenv("SWAYSOCK");
  const std::string real_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* no_bus = "unix:path=/nonexistent/nivra-bus";
  const Case cases[] = {{"no window of ours", real.c_str(), real_bus.c_str()},
                        {"no sway, no bus", nullptr, no_bus},
                        {"a sway socket that is gone", "/nonexistent/sway-ipc.sock", no_bus}};
  for (const auto& c : cases) {
    if (c.swaysock) {
      setenv("SWAYSOCK", c.swaysock, 1);
    } else {
      unsetenv("SWAYSOCK");
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", c.bus, 1);
    auto power = make_power_manager(5s);
    uint32_t assertion = 0;
    EXPECT_NE(power->declare_user_activity("test", UserActiveType::Local, &assertion), 0) << c.what;
    EXPECT_EQ(assertion, 0u) << c.what;
  }
  setenv("SWAYSOCK", real.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", real_bus.c_str(), 1);
}

}  // namespace
}  // namespace nivra::platform::wayland

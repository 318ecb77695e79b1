// Keep-awake on a headless sway. foot stands in for the app's window (the inhibitor goes on
// the windows of the process it is made for), and swayidle, with a short timeout, is the
// desktop's idle timer: it must not fire while user activity is being declared, and must
// fire once the declarations stop and the hold runs out.
//
// The Inhibit portal of GNOME and KDE is not here (sway's bus has none, and GNOME's answers
// headless without effect), so a stand-in on the private session bus plays it: it records
// the requests and can refuse them as a desktop does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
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
  ASSERT_TRUE(power->declare_user_activity("test", UserActiveType::Local, &assertion).ok());
  EXPECT_EQ(assertion, 1u);
  EXPECT_EQ(inhibits_idle(sway), true);

  // Held well past the idle timeout, renewed as a session renews it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(power->declare_user_activity("test", UserActiveType::Local, &assertion).ok());
    EXPECT_EQ(assertion, 1u);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_FALSE(went_idle(timer.lines())) << "the desktop went idle while held";

  // No more declarations: the hold runs out and the timer fires, with the manager still there.
  EXPECT_TRUE(timer.wait_for(went_idle, 60s)) << "the desktop never went idle after the hold";
  EXPECT_EQ(inhibits_idle(sway), false);

  // A later declaration takes a new hold; the manager's end lets it go.
  EXPECT_TRUE(power->declare_user_activity("test", UserActiveType::Local, &assertion).ok());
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
    EXPECT_FALSE(power->declare_user_activity("test", UserActiveType::Local, &assertion).ok())
        << c.what;
    EXPECT_EQ(assertion, 0u) << c.what;
  }
  setenv("SWAYSOCK", real.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", real_bus.c_str(), 1);
}

// The Inhibit portal, as the desktop's portal service presents it on the session bus.
class StandInPortal {
 public:
  explicit StandInPortal(bool refuse) : refuse_(refuse) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  ~StandInPortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  struct Seen {
    int inhibits = 0;
    uint32_t flags = 0;
    std::string reason;
    int closes = 0;
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

 private:
  static constexpr const char* kXml =
      "<node>"
      " <interface name='org.freedesktop.portal.Inhibit'>"
      "  <method name='Inhibit'>"
      "   <arg type='s' name='window' direction='in'/>"
      "   <arg type='u' name='flags' direction='in'/>"
      "   <arg type='a{sv}' name='options' direction='in'/>"
      "   <arg type='o' name='handle' direction='out'/>"
      "  </method>"
      "  <property name='version' type='u' access='read'/>"
      " </interface>"
      " <interface name='org.freedesktop.portal.Request'>"
      "  <method name='Close'/>"
      " </interface>"
      "</node>";

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const GDBusInterfaceVTable portal_vtable = {
        &StandInPortal::on_call, &StandInPortal::on_get, nullptr, {}};
    bool owned = false;
    if (bus) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                        &portal_vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        uint32_t result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    bus_ = bus;
    request_interface_ = info->interfaces[1];
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (bus) g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GError**, gpointer) {
    return g_variant_new_uint32(3);
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* call,
                      gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    if (std::string(method) == "Close") {
      {
        std::lock_guard lock(self->mutex_);
        ++self->seen_.closes;
      }
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    const gchar* window = nullptr;
    uint32_t flags = 0;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&su@a{sv})", &window, &flags, &options);
    const gchar* reason = "";
    const gchar* token = "t";
    g_variant_lookup(options, "reason", "&s", &reason);
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string name = sender + 1;  // without the leading ':'
    for (auto& c : name) c = c == '.' ? '_' : c;
    const std::string handle =
        "/org/freedesktop/portal/desktop/request/" + name + "/" + std::string(token);
    {
      std::lock_guard lock(self->mutex_);
      ++self->seen_.inhibits;
      self->seen_.flags = flags;
      self->seen_.reason = reason;
    }
    static const GDBusInterfaceVTable request_vtable = {
        &StandInPortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, handle.c_str(), self->request_interface_,
                                      &request_vtable, self, nullptr, nullptr);
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", handle.c_str()));
    if (self->refuse_) {
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(ua{sv})", 2u, &results), nullptr);
    }
  }

  const bool refuse_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusInterfaceInfo* request_interface_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
  Seen seen_;
};

TEST(WaylandPowerPortal, HoldsThroughThePortalAndClosesWhenTheHoldRunsOut) {
  wlserver::Sway sway;  // for its private session bus
  ASSERT_TRUE(sway.error().empty()) << sway.error();
  const std::string swaysock = std::getenv("SWAYSOCK");
  unsetenv("SWAYSOCK");  // another desktop than sway
  {
    StandInPortal portal(false);
    ASSERT_TRUE(portal.owned());
    auto power = make_power_manager(2s);
    uint32_t assertion = 0;
    ASSERT_TRUE(power->declare_user_activity("a session", UserActiveType::Local, &assertion).ok());
    EXPECT_EQ(assertion, 1u);
    ASSERT_TRUE(power->declare_user_activity("a session", UserActiveType::Local, &assertion).ok());
    auto seen = portal.seen();
    EXPECT_EQ(seen.inhibits, 1) << "a renewal asked the portal again";
    EXPECT_EQ(seen.flags, 8u);  // idle
    EXPECT_EQ(seen.reason, "a session");
    EXPECT_EQ(seen.closes, 0);
    // The hold runs out: the request is closed; a later declaration asks anew.
    EXPECT_TRUE(within(30s, [&] { return portal.seen().closes == 1; }));
    ASSERT_TRUE(power->declare_user_activity("a session", UserActiveType::Local, &assertion).ok());
    EXPECT_EQ(portal.seen().inhibits, 2);
    power.reset();
    EXPECT_EQ(portal.seen().closes, 2);
  }
  {
    // The desktop refuses: nothing pretends to hold.
    StandInPortal portal(true);
    ASSERT_TRUE(portal.owned());
    auto power = make_power_manager(5s, 0, 10s);
    uint32_t assertion = 0;
    EXPECT_FALSE(power->declare_user_activity("a session", UserActiveType::Local, &assertion).ok());
    EXPECT_EQ(assertion, 0u);
    EXPECT_EQ(portal.seen().inhibits, 1);
  }
  setenv("SWAYSOCK", swaysock.c_str(), 1);
  {
    // On sway a portal on the bus is not asked: it would belong to another desktop.
    StandInPortal portal(false);
    auto power = make_power_manager(5s);
    uint32_t assertion = 0;
    EXPECT_FALSE(power->declare_user_activity("a session", UserActiveType::Local, &assertion).ok());
    EXPECT_EQ(portal.seen().inhibits, 0);
  }
}

}  // namespace
}  // namespace nivra::platform::wayland

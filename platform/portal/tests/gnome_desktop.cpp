#include "platform/portal/tests/gnome_desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace nivra::platform::portal::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t spawn_with(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null = open("/dev/null", O_RDWR);
  dup2(in_fd >= 0 ? in_fd : null, 0);
  dup2(out_fd >= 0 ? out_fd : null, 1);
  dup2(err_fd >= 0 ? err_fd : null, 2);
  execvp(args[0], args.data());
  _exit(127);
}

void stop_pid(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

bool wait_for_path(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True once `name` owns a name on the session bus.
bool wait_for_bus_name(const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    const std::string cmd =
        "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
        "-m org.freedesktop.DBus.NameHasOwner " +
        name + " 2>/dev/null | grep -q true";
    if (std::system(cmd.c_str()) == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

GnomeDesktop::GnomeDesktop(const Options& options) {
  const int width = options.width, height = options.height;
  char pattern[] = "/tmp/nivra-gnome-XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = pattern;
  runtime_dir_ = dir_ + "/run";
  fs::create_directories(runtime_dir_);
  fs::permissions(runtime_dir_, fs::perms::owner_all);
  fs::create_directories(dir_ + "/home");
  const std::string bus = "unix:path=" + runtime_dir_ + "/bus";
  set_env("XDG_RUNTIME_DIR", runtime_dir_);
  set_env("PIPEWIRE_RUNTIME_DIR", runtime_dir_);
  set_env("DBUS_SESSION_BUS_ADDRESS", bus);
  set_env("HOME", dir_ + "/home");
  set_env("XDG_CONFIG_HOME", dir_ + "/home/.config");
  set_env("XDG_DATA_HOME", dir_ + "/home/.local/share");
  set_env("XDG_CURRENT_DESKTOP", "GNOME");
  set_env("XDG_SESSION_TYPE", "wayland");
  set_env("WAYLAND_DISPLAY", "wayland-nivra");
  set_env("GDK_BACKEND", "wayland");
  set_env("GSETTINGS_BACKEND", "memory");
  set_env("NO_AT_BRIDGE", "1");

  start("dbus", {"dbus-daemon", "--session", "--nofork", "--address=" + bus});
  if (!wait_for_path(runtime_dir_ + "/bus")) {
    error_ = "the session bus did not start";
    return;
  }
  start("pipewire", {"pipewire"});
  if (!wait_for_path(runtime_dir_ + "/pipewire-0")) {
    error_ = "PipeWire did not start";
    return;
  }
  start("wireplumber", {"wireplumber"});
  std::vector<std::string> mutter = {"mutter",
                                     "--headless",
                                     "--wayland",
                                     "--no-x11",
                                     "--virtual-monitor",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "--wayland-display=wayland-nivra"};
  if (options.logical_layout) {
    // mutter alone reads its settings from a file: the layout in logical pixels.
    fs::create_directories(dir_ + "/home/.config/glib-2.0/settings");
    std::ofstream(dir_ + "/home/.config/glib-2.0/settings/keyfile")
        << "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
    mutter.insert(mutter.begin(), {"env", "GSETTINGS_BACKEND=keyfile"});
  }
  start("mutter", mutter);
  if (!wait_for_path(runtime_dir_ + "/wayland-nivra") ||
      !wait_for_bus_name("org.gnome.Mutter.ScreenCast")) {
    error_ = "mutter did not start";
    return;
  }
  if (options.scale != 1.0 && !apply_scale(options)) {
    if (error_.empty()) error_ = "mutter did not scale its monitor";
    return;
  }
  if (!options.portals) return;
  (void)std::system(
      "dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP "
      "XDG_SESSION_TYPE XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR GDK_BACKEND GSETTINGS_BACKEND "
      "HOME XDG_CONFIG_HOME XDG_DATA_HOME NO_AT_BRIDGE >/dev/null 2>&1");
  // The backend first, or the frontend finds its interfaces missing.
  start("portal-gnome", {"/usr/libexec/xdg-desktop-portal-gnome"});
  if (!wait_for_bus_name("org.freedesktop.impl.portal.desktop.gnome")) {
    error_ = "xdg-desktop-portal-gnome did not start";
    return;
  }
  start("portal", {"/usr/libexec/xdg-desktop-portal", "-r"});
  if (!wait_for_bus_name("org.freedesktop.portal.Desktop")) {
    error_ = "xdg-desktop-portal did not start";
  }
}

GnomeDesktop::~GnomeDesktop() {
  // The last started first: clients before the compositor, the bus last.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) stop_pid(*it);
  // Services the bus started are not our children: they end with the bus and the compositor.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Gives the monitor the scale through mutter's display configuration, for this run only.
bool GnomeDesktop::apply_scale(const Options& options) {
  // A connection of its own: the process's shared one would outlive this desktop's bus.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus) return false;
  const char* kName = "org.gnome.Mutter.DisplayConfig";
  const char* kObject = "/org/gnome/Mutter/DisplayConfig";
  GVariant* state =
      g_dbus_connection_call_sync(bus, kName, kObject, kName, "GetCurrentState", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  bool applied = false;
  if (state) {
    uint32_t serial = 0;
    GVariant* monitors = nullptr;
    g_variant_get(state, "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &serial,
                  &monitors, nullptr, nullptr);
    std::string connector, mode;
    if (g_variant_n_children(monitors) == 1) {
      GVariant* monitor = g_variant_get_child_value(monitors, 0);
      GVariant* modes = g_variant_get_child_value(monitor, 1);
      const char* text = nullptr;
      g_variant_get_child(monitor, 0, "(&s&s&s&s)", &text, nullptr, nullptr, nullptr);
      connector = text;
      if (g_variant_n_children(modes) > 0) {
        GVariant* first = g_variant_get_child_value(modes, 0);
        g_variant_get_child(first, 0, "&s", &text);
        mode = text;
        g_variant_unref(first);
      }
      g_variant_unref(modes);
      g_variant_unref(monitor);
    }
    if (!connector.empty() && !mode.empty()) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, kName, kObject, kName, "ApplyMonitorsConfig",
          g_variant_new_parsed("(%u, uint32 1, [(0, 0, %d, uint32 0, true, [(%s, %s, @a{sv} {})])],"
                               " @a{sv} {})",
                               serial, options.scale, connector.c_str(), mode.c_str()),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
      if (reply) {
        applied = true;
        g_variant_unref(reply);
      } else {
        error_ = std::string("mutter did not scale its monitor: ") + error->message;
        g_error_free(error);
      }
    }
    g_variant_unref(monitors);
    g_variant_unref(state);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return applied;
}

void GnomeDesktop::stop(const std::string& name) {
  for (auto& [n, pid] : named_) {
    if (n != name || pid <= 0) continue;
    stop_pid(pid);
    std::erase(started_, pid);
    pid = 0;
  }
}

void GnomeDesktop::set_env(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  setenv(name, value.c_str(), 1);
}

pid_t GnomeDesktop::start(const std::string& name, const std::vector<std::string>& argv) {
  const int log = open((dir_ + "/" + name + ".log").c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const pid_t pid = spawn_with(argv, -1, log, log);
  if (log >= 0) close(log);
  started_.push_back(pid);
  named_.emplace_back(name, pid);
  return pid;
}

pid_t GnomeDesktop::spawn(const std::vector<std::string>& argv, int* in, int* out) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (in && pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (out && pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn_with(argv, in_pipe[0], out_pipe[1], -1);
  if (in) {
    close(in_pipe[0]);
    *in = in_pipe[1];
  }
  if (out) {
    close(out_pipe[1]);
    *out = out_pipe[0];
  }
  // Stopped before the desktop itself.
  started_.push_back(pid);
  return pid;
}

}  // namespace nivra::platform::portal::testing

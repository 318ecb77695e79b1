#include "platform/wlserver/kwin.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/wlserver/process.h"
#include "platform/wlserver/protocols/fake-input.h"

namespace nivra::platform::wlserver {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWaylandName = "wayland-nivra-kde";
// Qt's image formats that KWin's screenshots come in.
constexpr uint32_t kImageRgb32 = 4;
constexpr uint32_t kImageArgb32Premultiplied = 6;

// The program a D-Bus service file of the system starts; empty when there is none.
std::string service_program(const std::string& service) {
  std::ifstream file("/usr/share/dbus-1/services/" + service + ".service");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Exec=", 0) == 0) return line.substr(5, line.find(' ') - 5);
  }
  return {};
}

std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// True once `name` has an owner on the session bus.
bool bus_name_owned(const std::string& name) {
  return run({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
              "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner", name},
             {})
             .value_or("")
             .find("true") != std::string::npos;
}

}  // namespace

// KWin's fake input device, on a Wayland connection of the test process's own.
struct Kwin::FakeInput {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  org_kde_kwin_fake_input* input = nullptr;

  FakeInput() {
    display = wl_display_connect(nullptr);
    if (!display) return;
    registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t id, const char* interface, uint32_t version) {
          auto* self = static_cast<FakeInput*>(data);
          if (std::string(interface) != org_kde_kwin_fake_input_interface.name) return;
          self->input = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(
              r, id, &org_kde_kwin_fake_input_interface, std::min<uint32_t>(version, 4)));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, this);
    wl_display_roundtrip(display);
    if (!input) return;
    org_kde_kwin_fake_input_authenticate(input, "Nivra Remote tests", "answers dialogs");
    wl_display_roundtrip(display);
  }
  ~FakeInput() {
    if (input) org_kde_kwin_fake_input_destroy(input);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
  // The device takes keys from version 4 on.
  [[nodiscard]] bool ready() const {
    return input && wl_proxy_get_version(reinterpret_cast<wl_proxy*>(input)) >= 4;
  }
};

std::optional<std::tuple<int, int, int>> Screenshot::rgb(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const uint8_t* p = pixels.data() + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
  return std::tuple{int(p[2]), int(p[1]), int(p[0])};
}

bool Screenshot::save_png(const std::string& path) const {
  std::vector<uint8_t> rgba(std::size_t(width) * std::size_t(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = pixels.data() + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
      uint8_t* q = rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = 255;
    }
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                               height, width * 4, nullptr, nullptr);
  if (!pixbuf) return false;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

Kwin::Kwin(KwinOptions options) {
  char pattern[] = "/tmp/nivra-kde-XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "cannot make a temporary folder";
    return;
  }
  dir_ = pattern;
  launcher_.log_to(dir_, true);
  if (!start_all(options)) launcher_.stop_all();
}

bool Kwin::start_all(const KwinOptions& options) {
  const std::string kwin = on_path("kwin_wayland");
  if (kwin.empty()) {
    missing_ = "KWin (kwin_wayland) is not installed";
    return false;
  }
  runtime_dir_ = dir_ + "/run";
  const std::string home = dir_ + "/home";
  if (mkdir(runtime_dir_.c_str(), 0700) != 0 || mkdir(home.c_str(), 0700) != 0) {
    error_ = "cannot make the runtime folder";
    return false;
  }
  // The test process may use KWin's fake input and screenshots: KWin reads that from an
  // application entry whose program is the one that asks.
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  fs::create_directories(home + "/.local/share/applications", ec);
  std::ofstream(home + "/.local/share/applications/nivra-kde-test.desktop")
      << "[Desktop Entry]\nType=Application\nName=Nivra Remote test\nNoDisplay=true\n"
      << "Exec=" << self.string() << "\n"
      << "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"
      << "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
  // No notification server: the one the bus would start (Plasma's) waits for a shell that never
  // comes, and outlives the bus.
  fs::create_directories(home + "/.local/share/dbus-1/services", ec);
  std::ofstream(home + "/.local/share/dbus-1/services/org.freedesktop.Notifications.service")
      << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
  // KWin's own file carries a capability that processes here may not gain, so the kernel
  // refuses to run it; a copy carries none.
  const std::string kwin_copy = dir_ + "/kwin_wayland";
  if (!fs::copy_file(kwin, kwin_copy, ec)) {
    error_ = "cannot copy kwin_wayland: " + ec.message();
    return false;
  }

  const std::string bus = "unix:path=" + runtime_dir_ + "/bus";
  const EnvList env = {{"XDG_RUNTIME_DIR", runtime_dir_},
                       {"PIPEWIRE_RUNTIME_DIR", runtime_dir_},
                       {"DBUS_SESSION_BUS_ADDRESS", bus},
                       {"HOME", home},
                       {"XDG_CONFIG_HOME", home + "/.config"},
                       {"XDG_DATA_HOME", home + "/.local/share"},
                       {"XDG_CACHE_HOME", home + "/.cache"},
                       {"XDG_CURRENT_DESKTOP", "KDE"},
                       {"XDG_SESSION_TYPE", "wayland"},
                       {"WAYLAND_DISPLAY", kWaylandName},
                       {"GDK_BACKEND", "wayland"},
                       {"QT_QPA_PLATFORM", "wayland"},
                       {"GSETTINGS_BACKEND", "memory"},
                       {"NO_AT_BRIDGE", "1"}};

  auto wait_until = [&](const std::function<bool()>& ready, const std::string& name, pid_t pid) {
    return launcher_.wait_until(ready, name, pid, 30s, error_);
  };

  const pid_t bus_pid = launcher_.start(
      "dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus},
      env);
  if (!wait_until([&] { return exists(runtime_dir_ + "/bus"); }, "dbus-daemon", bus_pid)) {
    return false;
  }
  // Everything from here on sees this desktop, the test process too.
  launcher_.set_environment(env);
  if (options.media || options.portals) {
    const pid_t pipewire = launcher_.start("pipewire", {"pipewire"}, {});
    if (!wait_until([&] { return exists(runtime_dir_ + "/pipewire-0"); }, "pipewire", pipewire)) {
      return false;
    }
    (void)launcher_.start("wireplumber", {"wireplumber"}, {});
  }
  // KWin draws with Mesa's software renderer; its own Qt windows need no screen of their own.
  std::vector<std::string> argv = {kwin_copy,         "--virtual",
                                   "--no-lockscreen", "--no-global-shortcuts",
                                   "--socket",        kWaylandName,
                                   "--width",         std::to_string(options.width),
                                   "--height",        std::to_string(options.height)};
  if (options.scale != 1) argv.insert(argv.end(), {"--scale", std::to_string(options.scale)});
  const pid_t kwin_pid = launcher_.start("kwin", argv, {{"QT_QPA_PLATFORM", "offscreen"}});
  if (!wait_until(
          [&] {
            return exists(runtime_dir_ + "/" + kWaylandName) && bus_name_owned("org.kde.KWin");
          },
          "kwin", kwin_pid)) {
    return false;
  }
  wayland_display_ = kWaylandName;
  input_ = std::make_unique<FakeInput>();
  if (!input_->ready()) {
    error_ = "KWin gave the test no fake input device";
    return false;
  }
  return !options.portals || start_portals(env);
}

bool Kwin::start_portals(const EnvList& env) {
  const std::string backend = service_program("org.freedesktop.impl.portal.desktop.kde");
  const std::string frontend = service_program("org.freedesktop.portal.Desktop");
  if (backend.empty() || !exists(backend)) {
    missing_ = "the KDE desktop portal (xdg-desktop-portal-kde) is not installed";
    return false;
  }
  if (frontend.empty() || !exists(frontend)) {
    missing_ = "the desktop portal (xdg-desktop-portal) is not installed";
    return false;
  }
  // The portal's dialogs are Plasma's system dialogs: without them they never show.
  bool dialogs = false;
  std::error_code ec;
  for (const auto& lib : fs::directory_iterator("/usr/lib", ec)) {
    dialogs = dialogs || exists((lib.path() / "qt5/qml/org/kde/plasma/workspace/dialogs/qmldir"));
  }
  if (!dialogs) {
    missing_ =
        "Plasma's system dialog (plasma-workspace), of which the KDE portal makes its "
        "dialogs, is not installed";
    return false;
  }
  // Services the bus starts on demand see this desktop.
  std::vector<std::string> names = {"dbus-update-activation-environment"};
  for (const auto& entry : env) names.push_back(entry.first);
  if (!run(names, {})) {
    error_ = "cannot pass the environment to the session bus";
    return false;
  }
  // The backend first, or the frontend finds its interfaces missing.
  const pid_t kde = launcher_.start("portal-kde", {backend}, {});
  const auto deadline = Clock::now() + 30s;
  while (!bus_name_owned("org.freedesktop.impl.portal.desktop.kde")) {
    if (exited(kde) || Clock::now() > deadline) {
      error_ = "xdg-desktop-portal-kde did not start (" + dir_ + "/portal-kde.log)";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  const pid_t portal = launcher_.start("portal", {frontend, "-r"}, {});
  while (!bus_name_owned("org.freedesktop.portal.Desktop")) {
    if (exited(portal) || Clock::now() > deadline) {
      error_ = "xdg-desktop-portal did not start (" + dir_ + "/portal.log)";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Kwin::~Kwin() {
  input_.reset();
  // Services the bus started on demand are not ours: they end with the bus and the compositor.
  launcher_.stop_all();
  launcher_.restore_environment();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Kwin::key(uint32_t code, bool pressed) {
  if (!input_ || !input_->ready()) return false;
  org_kde_kwin_fake_input_keyboard_key(
      input_->input, code,
      pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  return wl_display_roundtrip(input_->display) >= 0;
}

bool Kwin::click(double x, double y) {
  if (!input_ || !input_->ready()) return false;
  constexpr uint32_t kButtonLeft = 0x110;  // evdev
  org_kde_kwin_fake_input_pointer_motion_absolute(input_->input, wl_fixed_from_double(x),
                                                  wl_fixed_from_double(y));
  wl_display_roundtrip(input_->display);
  std::this_thread::sleep_for(100ms);
  for (uint32_t state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
    org_kde_kwin_fake_input_button(input_->input, kButtonLeft, state);
    if (wl_display_roundtrip(input_->display) < 0) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool Kwin::tap(const std::vector<uint32_t>& codes, int pause_ms) {
  for (uint32_t code : codes) {
    if (!key(code, true) || !key(code, false)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return true;
}

std::optional<Screenshot> Kwin::screenshot() {
  // A connection of its own: the process's shared one may belong to an earlier desktop.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus =
      address
          ? g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr)
          : nullptr;
  g_free(address);
  int fds[2];
  if (!bus || pipe2(fds, O_CLOEXEC) != 0) {
    if (bus) g_object_unref(bus);
    return std::nullopt;
  }
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
      "CaptureWorkspace", g_variant_new("(a{sv}h)", &options, 0), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, list, nullptr, nullptr, &error);
  g_object_unref(list);
  g_clear_error(&error);
  std::optional<Screenshot> shot;
  if (reply) {
    GVariant* results = g_variant_get_child_value(reply, 0);
    uint32_t width = 0, height = 0, stride = 0, format = 0;
    g_variant_lookup(results, "width", "u", &width);
    g_variant_lookup(results, "height", "u", &height);
    g_variant_lookup(results, "stride", "u", &stride);
    g_variant_lookup(results, "format", "u", &format);
    g_variant_unref(results);
    g_variant_unref(reply);
    Screenshot s{int(width), int(height), int(stride), {}};
    s.pixels.resize(std::size_t(stride) * height);
    // KWin writes the picture after its answer; it may also never come.
    std::size_t got = 0;
    pollfd ready{fds[0], POLLIN, 0};
    while (got < s.pixels.size() && poll(&ready, 1, 10'000) > 0) {
      const ssize_t n = read(fds[0], s.pixels.data() + got, s.pixels.size() - got);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    // 32-bit pixels in the machine's byte order: blue, green, red, alpha in memory.
    if (width > 0 && got == s.pixels.size() && format >= kImageRgb32 &&
        format <= kImageArgb32Premultiplied) {
      shot = std::move(s);
    }
  }
  close(fds[0]);
  g_object_unref(bus);
  return shot;
}

}  // namespace nivra::platform::wlserver

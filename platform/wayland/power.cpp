// Keep-awake on a Wayland desktop. There is no call that declares user activity, so every
// declaration holds an idle inhibitor for a while (longer than the interval at which a session
// declares), and the inhibitor is let go when no declaration renewed it in time.
//
// The inhibitor is the desktop portal's (org.freedesktop.portal.Inhibit, idle) where the
// session bus offers it (GNOME, KDE); on sway, which offers none, sway's own inhibitor on this
// process's windows.
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/wayland.h"

namespace nivra::platform::wayland {
namespace {

constexpr int32_t kStatusError = -536870212;  // a general failure
constexpr int kPortalTimeoutMs = 5000;
constexpr uint32_t kInhibitIdle = 8;
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInhibitInterface = "org.freedesktop.portal.Inhibit";

// An inhibition held through the portal: the request object the portal made, on a connection
// of our own, so that the portal also ends it should this process die. The portal answers a
// refusal by the desktop with a Response on that object (and sends none while it holds).
class PortalHold {
 public:
  // Nothing when the session bus offers no Inhibit portal, or the desktop refused within
  // `refusal_wait`.
  static std::unique_ptr<PortalHold> take(std::string_view reason,
                                          std::chrono::milliseconds refusal_wait) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      g_clear_error(&error);
      return nullptr;
    }
    // The connection's signals go to a context of our own, read on the caller's thread.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    std::unique_ptr<PortalHold> hold;
    if (bus) {
      hold.reset(new PortalHold(bus, context));
      hold->subscription_ = g_dbus_connection_signal_subscribe(
          bus, kPortalName, "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &PortalHold::on_response, hold.get(), nullptr);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!bus) {
      g_clear_error(&error);
      return nullptr;
    }
    if (!hold->inhibit(reason)) return nullptr;
    // A refusal comes soon after the answer, when the desktop's own service said no.
    const auto until = std::chrono::steady_clock::now() + refusal_wait;
    while (!hold->refused() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (hold->refused()) return nullptr;
    return hold;
  }

  ~PortalHold() {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (!handle_.empty() && !refused()) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, kPortalName, handle_.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
          nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    // Signals still queued for the context hold no reference to this object past here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  PortalHold(const PortalHold&) = delete;
  PortalHold& operator=(const PortalHold&) = delete;

  // False once the bus went away or the desktop refused or ended the inhibition.
  [[nodiscard]] bool standing() { return !g_dbus_connection_is_closed(bus_) && !refused(); }

 private:
  PortalHold(GDBusConnection* bus, GMainContext* context)
      : bus_(bus), context_(g_main_context_ref(context)) {}

  bool inhibit(std::string_view reason) {
    GError* error = nullptr;
    // A portal without the interface answers the version with an error.
    GVariant* version = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kInhibitInterface, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, &error);
    if (!version) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(version);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string text(reason);
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(text.c_str()));
    static std::atomic<unsigned> counter{0};
    const std::string token = "nivra_keep_awake_" + std::to_string(++counter);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, kInhibitInterface, "Inhibit",
        g_variant_new("(sua{sv})", "", kInhibitIdle, &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    handle_ = handle;
    g_variant_unref(reply);
    return true;
  }

  // Reads the signals that came; true when one ended the request.
  bool refused() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    for (const auto& path : ended_) {
      if (path == handle_) return true;
    }
    return false;
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                          const gchar*, GVariant*, gpointer data) {
    // Any response ends the request: the portal sends one only when it holds no more.
    static_cast<PortalHold*>(data)->ended_.emplace_back(path);
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  guint subscription_ = 0;
  std::string handle_;
  std::vector<std::string> ended_;  // the requests a response ended
};

// sway counts idle inhibitors only on windows, and a window made for it would take the
// keyboard focus from the person's own. So on sway the inhibitor is put on this process's own
// windows (those of the window shell) through sway's IPC socket ($SWAYSOCK): "inhibit_idle
// open" holds while such a window is open, visible or not.
class SwayHold {
 public:
  // True when the desktop is a sway that answers on its IPC socket.
  static bool here() {
    const char* socket = std::getenv("SWAYSOCK");
    if (!socket || !*socket) return false;
    return SwayHold(socket, 0).ipc(kGetVersion, "").has_value();
  }
  // Nothing when this is no sway, or no window of the process `pid` is open there.
  static std::unique_ptr<SwayHold> take(pid_t pid) {
    const char* socket = std::getenv("SWAYSOCK");
    if (!socket || !*socket) return nullptr;
    auto hold = std::unique_ptr<SwayHold>(new SwayHold(socket, pid));
    if (!hold->renew()) return nullptr;
    return hold;
  }
  // Puts the inhibitor on every window of the process again; false when there is none.
  bool renew() {
    held_ = command("inhibit_idle open");
    return held_;
  }
  ~SwayHold() {
    if (held_) (void)command("inhibit_idle none");
  }
  SwayHold(const SwayHold&) = delete;
  SwayHold& operator=(const SwayHold&) = delete;

 private:
  SwayHold(std::string socket, pid_t pid) : socket_(std::move(socket)), pid_(pid) {}

  // Runs a command on this process's windows; true when sway ran it on at least one.
  [[nodiscard]] bool command(const std::string& what) const {
    const std::string payload = "[pid=" + std::to_string(pid_) + "] " + what;
    auto reply = ipc(kRunCommand, payload);
    // Every window matched answers {"success": true}; none matched answers one failure.
    return reply && reply->find("\"success\": true") != std::string::npos;
  }

  static constexpr uint32_t kRunCommand = 0;
  static constexpr uint32_t kGetVersion = 7;
  static constexpr std::size_t kMaxReply = 1 << 20;

  [[nodiscard]] std::optional<std::string> ipc(uint32_t type, const std::string& payload) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // A sway that stopped answering must not hold the session's keep-awake task for long.
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return std::nullopt;
    }
    std::string message = "i3-ipc";
    const uint32_t header[2] = {static_cast<uint32_t>(payload.size()), type};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message += payload;
    if (!write_all(fd, message.data(), message.size())) return std::nullopt;
    char head[14];
    if (!read_all(fd, head, sizeof head) || std::memcmp(head, "i3-ipc", 6) != 0) {
      return std::nullopt;
    }
    uint32_t length = 0;
    std::memcpy(&length, head + 6, sizeof length);
    if (length > kMaxReply) return std::nullopt;
    std::string reply(length, '\0');
    if (!read_all(fd, reply.data(), reply.size())) return std::nullopt;
    return reply;
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool read_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string socket_;
  pid_t pid_;
  bool held_ = false;
};

class WaylandPower final : public PowerManager {
 public:
  WaylandPower(std::chrono::milliseconds hold, pid_t pid, std::chrono::milliseconds refusal_wait)
      : hold_(hold), pid_(pid), refusal_wait_(refusal_wait) {
    releaser_ = std::jthread([this](std::stop_token stop) { release_loop(stop); });
  }
  ~WaylandPower() override {
    releaser_.request_stop();
    releaser_.join();
    std::lock_guard lock(mutex_);
    let_go();
  }

  Result<Unit, Error> declare_user_activity(std::string_view reason, UserActiveType,
                                            uint32_t* assertion_id) override {
    std::unique_lock lock(mutex_);
    if (!take(reason)) {
      // No inhibitor could be had now (no window of ours yet, or the desktop refused).
      return nivra::fail(
          status_error(kStatusError, "this desktop kept no idle inhibitor", ErrorKind::Temporary));
    }
    until_ = std::chrono::steady_clock::now() + hold_;
    if (assertion_id && *assertion_id == 0) *assertion_id = 1;  // one assertion per process
    lock.unlock();
    wake_.notify_all();
    return Unit{};
  }

 private:
  // Holds an inhibitor, keeping the one held when it still stands.
  bool take(std::string_view reason) {
    if (portal_ && portal_->standing()) return true;
    portal_.reset();
    // On sway, asked again every time without letting go in between: the windows come and go
    // (one opened since the last time is held too), and a sway that restarted forgot.
    if (sway_ && sway_->renew()) return true;
    sway_.reset();
    // sway has no Inhibit portal of its own; one found on its bus belongs to another desktop
    // (GNOME's, installed beside it) and answers without keeping sway awake.
    if (SwayHold::here()) {
      sway_ = SwayHold::take(pid_);
      return sway_ != nullptr;
    }
    portal_ = PortalHold::take(reason, refusal_wait_);
    return portal_ != nullptr;
  }

  void let_go() {
    portal_.reset();
    sway_.reset();
  }

  void release_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!until_) {
        wake_.wait(lock, stop, [&] { return until_.has_value(); });
        continue;
      }
      const auto deadline = *until_;
      if (wake_.wait_until(lock, stop, deadline, [&] { return until_ != deadline; })) continue;
      if (stop.stop_requested()) break;
      let_go();
      until_.reset();
    }
  }

  const std::chrono::milliseconds hold_;
  const pid_t pid_;
  const std::chrono::milliseconds refusal_wait_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<std::chrono::steady_clock::time_point> until_;
  std::unique_ptr<PortalHold> portal_;
  std::unique_ptr<SwayHold> sway_;
  std::jthread releaser_;
};

}  // namespace

std::shared_ptr<PowerManager> make_power_manager(std::chrono::milliseconds hold, pid_t pid,
                                                 std::chrono::milliseconds refusal_wait) {
  return std::make_shared<WaylandPower>(hold, pid ? pid : getpid(), refusal_wait);
}

}  // namespace nivra::platform::wayland

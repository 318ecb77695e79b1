// The portal's request pattern: each method that asks something of the person returns a
// Request object path at once and answers later through that object's Response signal. The
// path is known before the call (our unique name and a handle token), so the signal is
// watched first and no answer can be missed. Answers are waited for on a main context of our
// own, iterated only by the waiting thread.
#include "platform/portal/session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/portal/portal.h"

namespace nivra::platform::portal {
namespace {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
// Owned by mutter, the GNOME compositor, on the session bus.
constexpr const char* kMutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
// Owned by KDE's portal backend.
constexpr const char* kKdePortal = "org.freedesktop.impl.portal.desktop.kde";
// KDE's portal passes each discrete wheel step on as a scroll of one unit, with no click,
// where a click of a mouse wheel scrolls 15 units on KWin (libinput's 15 degrees a click).
constexpr int32_t kKdeUnitsPerClick = 15;
constexpr int kCallTimeoutMs = 30'000;
constexpr int kNotifyTimeoutMs = 2'000;

constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kDevicesKeyboardPointer = 1 | 2;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kResponseCancelled = 1;
constexpr uint32_t kResponseOther = 2;
constexpr auto kBackendReturn = std::chrono::seconds(8);
constexpr auto kBackendLook = std::chrono::milliseconds(250);
constexpr auto kCancelLook = std::chrono::milliseconds(50);

constexpr int32_t kKeyLeftShift = 42;  // evdev

GVariant* empty_options() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

std::mutex g_current_mutex;
std::weak_ptr<Session> g_current;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The message of a D-Bus error without its remote error name.
std::string take_message(GError* error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// What a failed call means to the caller: wait and ask again, ask a new connection or portal
// (the one asked went away), or give up.
ErrorKind kind_of(const GError* error) {
  if (!error) return ErrorKind::Permanent;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED)) {
    return ErrorKind::Temporary;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER)) {
    return ErrorKind::StartAgain;
  }
  return ErrorKind::Permanent;
}

// `prefix` and the error's message, with the kind of the error; takes the error.
Error call_error(const std::string& prefix, GError* error) {
  const ErrorKind kind = kind_of(error);
  return Error(kind, prefix + take_message(error));
}

// A property of a portal interface; nothing when the interface is not there.
VariantPtr property(GDBusConnection* c, const char* interface, const char* name) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(c, kBus, kPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return VariantPtr(value);
}

bool name_has_owner(GDBusConnection* c, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

uint32_t uint_property(GDBusConnection* c, const char* interface, const char* name) {
  auto v = property(c, interface, name);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return 0;
  return g_variant_get_uint32(v.get());
}

struct Answer {
  bool done = false;
  uint32_t code = 2;
  VariantPtr results;
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
  answer->results.reset(results);
  answer->done = true;
}

class Requests {
 public:
  Requests(GDBusConnection* c, GMainContext* context) : c_(c), context_(context) {
    std::string sender =
        g_dbus_connection_get_unique_name(c) ? g_dbus_connection_get_unique_name(c) : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    sender_ = sender;
  }

  std::string next_token() { return "nivra" + std::to_string(++counter_); }

  // Calls `method` with parameters made by `make(token)` and waits for its Response.
  template <typename Make>
  Result<VariantPtr, Error> call(const char* interface, const char* method, Make make,
                                 const std::atomic<bool>* cancel) {
    const std::string token = next_token();
    const std::string request_path = std::string(kPath) + "/request/" + sender_ + "/" + token;
    Answer answer;
    g_main_context_push_thread_default(context_);
    const guint id = g_dbus_connection_signal_subscribe(
        c_, kBus, "org.freedesktop.portal.Request", "Response", request_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c_, kBus, kPath, interface, method, make(token.c_str()), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    std::optional<Error> failed;
    if (!reply) {
      failed = call_error(std::string(method) + ": ", error);
    } else {
      g_variant_unref(reply);
      // Wakes the wait now and then to look at the cancel flag.
      GSource* tick = g_timeout_source_new(50);
      g_source_set_callback(
          tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
      g_source_attach(tick, context_);
      const auto until = std::chrono::steady_clock::now() + kDialogLimit;
      while (!answer.done) {
        if ((cancel && cancel->load()) || std::chrono::steady_clock::now() > until) {
          g_dbus_connection_call(c_, kBus, request_path.c_str(), "org.freedesktop.portal.Request",
                                 "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                 nullptr, nullptr);
          failed = temporary_error(std::string(kGivenUp));
          break;
        }
        g_main_context_iteration(context_, TRUE);
      }
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    g_dbus_connection_signal_unsubscribe(c_, id);
    // Handles what the unsubscription left queued, so that nothing refers to `answer`.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    if (failed) return fail(std::move(*failed));
    if (answer.code == kResponseCancelled) {
      return fail(status_error(static_cast<int32_t>(answer.code), std::string(kRefused)));
    }
    if (answer.code != 0) {
      return fail(
          status_error(static_cast<int32_t>(answer.code),
                       std::string("this desktop did not start screen sharing (") + method + ")"));
    }
    return std::move(answer.results);
  }

 private:
  GDBusConnection* c_;
  GMainContext* context_;
  std::string sender_;
  int counter_ = 0;
};

GVariant* options_with(const char* token,
                       const std::vector<std::pair<const char*, GVariant*>>& more) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token));
  for (const auto& [key, value] : more) g_variant_builder_add(&b, "{sv}", key, value);
  return g_variant_builder_end(&b);
}

std::vector<PortalStream> read_streams(GVariant* results) {
  std::vector<PortalStream> streams;
  GVariant* list = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!list) return streams;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  uint32_t node = 0;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
    PortalStream s;
    s.node = node;
    int a = 0, b = 0;
    if (g_variant_lookup(props, "position", "(ii)", &a, &b)) s.position = std::pair{a, b};
    if (g_variant_lookup(props, "size", "(ii)", &a, &b)) s.size = std::pair{a, b};
    streams.push_back(s);
    g_variant_unref(props);
  }
  g_variant_unref(list);
  return streams;
}

// A private connection to the session bus, so that the session's calls and signals are ours.
Result<GDBusConnection*, Error> connect_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return fail(start_again_error("no session bus: " + take_message(error)));
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!c) return fail(start_again_error("no session bus: " + take_message(error)));
  return c;
}

using MoreOptions = std::vector<std::pair<const char*, GVariant*>>;

// What this desktop's portal offers, and so how its session is asked for.
struct Plan {
  uint32_t cast_version = 0;
  bool remote = false;    // a RemoteDesktop session (with its ScreenCast), for input too
  bool embedded = false;  // the pointer can be drawn into the frames
  bool persist = false;   // the grant can be kept with a restore token
  std::optional<std::string> token;

  [[nodiscard]] const char* main_interface() const { return remote ? kRemoteDesktop : kScreenCast; }

  // Asks for the grant to be kept, and offers the token of the last one.
  void add_persist_options(MoreOptions& more) const {
    more.emplace_back("persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (token) more.emplace_back("restore_token", g_variant_new_string(token->c_str()));
  }
};

// Nothing when the bus offers no ScreenCast portal.
std::optional<Plan> plan_for(GDBusConnection* c, const Session::Options& options) {
  Plan plan;
  plan.cast_version = uint_property(c, kScreenCast, "version");
  if (plan.cast_version == 0) return std::nullopt;
  const uint32_t remote_version = options.input ? uint_property(c, kRemoteDesktop, "version") : 0;
  plan.remote = remote_version > 0;
  plan.embedded = uint_property(c, kScreenCast, "AvailableCursorModes") & kCursorEmbedded;
  // A remote desktop session keeps its grant from version 2 on; before that it asks each time.
  plan.persist = !plan.remote || remote_version >= 2;
  if (plan.persist) plan.token = read_token(options.token_file);
  return plan;
}

// Creates the portal's session; returns its handle.
Result<std::string, Error> create_session(Requests& requests, const Plan& plan,
                                          const std::atomic<bool>* cancel) {
  auto created = requests.call(
      plan.main_interface(), "CreateSession",
      [&](const char* t) {
        const std::string session_token = std::string(t) + "s";
        return g_variant_new("(@a{sv})",
                             options_with(t, {{"session_handle_token",
                                               g_variant_new_string(session_token.c_str())}}));
      },
      cancel);
  if (!created.ok()) return fail(created.error());
  std::string handle;
  // A string in this portal's answers, an object path in some versions.
  GVariant* value = created.value()
                        ? g_variant_lookup_value(created.value().get(), "session_handle", nullptr)
                        : nullptr;
  if (value && (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))) {
    handle = g_variant_get_string(value, nullptr);
  }
  if (value) g_variant_unref(value);
  if (handle.empty() || !g_variant_is_object_path(handle.c_str())) {
    return fail(permanent_error("this desktop did not make a screen sharing session"));
  }
  return handle;
}

// The desktop's portal backend is not there: the bus starts it again at the next call, and it
// takes a moment to offer its interfaces. (Debian 12's GNOME backend ends whenever a screen
// cast dialog is withdrawn.)
bool backend_missing(const Error& error) {
  return error.start_again() || error.status == kResponseOther;
}

// Creates the portal's session, asking again for a few seconds while the desktop's backend is
// starting again; the creation shows the person nothing.
Result<std::string, Error> create_session_when_ready(Requests& requests, const Plan& plan,
                                                     const std::atomic<bool>* cancel) {
  const auto until = std::chrono::steady_clock::now() + kBackendReturn;
  for (;;) {
    auto created = create_session(requests, plan, cancel);
    if (created.ok() || !backend_missing(created.error())) return created;
    for (auto pause = kBackendLook; pause.count() > 0; pause -= kCancelLook) {
      if ((cancel && cancel->load()) || std::chrono::steady_clock::now() > until) return created;
      std::this_thread::sleep_for(kCancelLook);
    }
  }
}

// Selects the keyboard and pointer (for a remote desktop session) and one monitor.
Result<Unit, Error> select_devices_and_monitor(Requests& requests, const Plan& plan, const char* h,
                                               const std::atomic<bool>* cancel) {
  if (plan.remote) {
    auto selected = requests.call(
        kRemoteDesktop, "SelectDevices",
        [&](const char* t) {
          MoreOptions more{{"types", g_variant_new_uint32(kDevicesKeyboardPointer)}};
          if (plan.persist) plan.add_persist_options(more);
          return g_variant_new("(o@a{sv})", h, options_with(t, more));
        },
        cancel);
    if (!selected.ok()) return fail(selected.error());
  }
  auto sources = requests.call(
      kScreenCast, "SelectSources",
      [&](const char* t) {
        MoreOptions more{{"types", g_variant_new_uint32(kSourceMonitor)},
                         {"multiple", g_variant_new_boolean(FALSE)}};
        if (plan.embedded) more.emplace_back("cursor_mode", g_variant_new_uint32(kCursorEmbedded));
        // A remote desktop session asks for its grant to be kept with its devices; a screen
        // cast session asks here, from version 4 on.
        if (plan.persist && !plan.remote && plan.cast_version >= 4) {
          plan.add_persist_options(more);
        }
        return g_variant_new("(o@a{sv})", h, options_with(t, more));
      },
      cancel);
  if (!sources.ok()) return fail(sources.error());
  return Unit{};
}

// Starts the session (the desktop's dialog, unless the token restores the grant); returns
// its answer, with the streams.
Result<VariantPtr, Error> start_session(Requests& requests, const Plan& plan, const char* h,
                                        const std::atomic<bool>* cancel) {
  auto started = requests.call(
      plan.main_interface(), "Start",
      [&](const char* t) { return g_variant_new("(os@a{sv})", h, "", options_with(t, {})); },
      cancel);
  if (!started.ok()) return fail(started.error());
  if (!started.value()) return fail(permanent_error("this desktop shared no screen"));
  return std::move(started.value());
}

}  // namespace

std::vector<PortalStream> streams_from_serialized(const uint8_t* data, std::size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* value =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE));
  g_bytes_unref(bytes);
  auto streams = read_streams(value);
  g_variant_unref(value);
  return streams;
}

namespace {
std::atomic<uint64_t> g_serials{0};
}  // namespace

Session::Session() : serial_(++g_serials) {}

Result<std::shared_ptr<Session>, Error> Session::start(const Options& options,
                                                       const std::atomic<bool>* cancel) {
  auto connected = connect_session_bus();
  if (!connected.ok()) return fail(connected.error());
  std::shared_ptr<Session> session(new Session());
  session->connection_ = connected.value();
  session->context_ = g_main_context_new();
  const std::optional<Plan> plan = plan_for(session->connection_, options);
  if (!plan) return fail(permanent_error(std::string(kNoPortal)));
  session->asked_input_ = options.input;
  session->motion_in_stream_pixels_ = name_has_owner(session->connection_, kMutterRemoteDesktop);

  Requests requests(session->connection_, session->context_);
  auto created = create_session_when_ready(requests, *plan, cancel);
  if (!created.ok()) return fail(created.error());
  session->handle_ = std::move(created.value());
  const char* h = session->handle_.c_str();
  auto selected = select_devices_and_monitor(requests, *plan, h, cancel);
  if (!selected.ok()) return fail(selected.error());
  auto started = start_session(requests, *plan, h, cancel);
  if (!started.ok()) return fail(started.error());

  GVariant* results = started.value().get();
  session->streams_ = read_streams(results);
  if (session->streams_.empty()) return fail(permanent_error("this desktop shared no screen"));
  uint32_t devices = 0;
  if (plan->remote && g_variant_lookup(results, "devices", "u", &devices)) {
    session->devices_ = devices;
  }
  const char* new_token = nullptr;
  if (plan->persist && g_variant_lookup(results, "restore_token", "&s", &new_token)) {
    (void)write_token(options.token_file, new_token);
  }
  // On KDE a wheel click goes as the units of a real one. Where mutter runs, GNOME's portal, which
  // takes steps as clicks, is the one in use.
  if (session->has_input() && !session->motion_in_stream_pixels_ &&
      name_has_owner(session->connection_, kKdePortal)) {
    session->units_per_click_ = kKdeUnitsPerClick;
  }
  if (session->has_input()) session->wake_devices();
  if (options.input) {
    std::lock_guard lock(g_current_mutex);
    g_current = session;
  }
  return session;
}

std::optional<std::string> screencast_missing() {
  auto connected = connect_session_bus();
  if (!connected.ok()) return connected.error().text;
  GDBusConnection* c = connected.value();
  const bool offered = uint_property(c, kScreenCast, "version") > 0;
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  if (!offered) return std::string(kNoPortal);
  return std::nullopt;
}

void Session::wake_devices() {
  // Some desktops drop the first event of a device they make on demand: a motion by
  // nothing and a Shift stroke go first, so that no event of the viewer's is lost. A desktop
  // that does not take them will not take the viewer's either, which the viewer's first event
  // tells.
  const char* h = handle_.c_str();
  (void)notify("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", h, empty_options(), 0.0, 0.0));
  for (uint32_t pressed : {1u, 0u}) {
    (void)notify("NotifyKeyboardKeycode",
                 g_variant_new("(o@a{sv}iu)", h, empty_options(), kKeyLeftShift, pressed));
  }
}

Session::~Session() {
  close();
  if (connection_) {
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_) g_main_context_unref(context_);
}

std::shared_ptr<Session> Session::current() {
  std::lock_guard lock(g_current_mutex);
  return g_current.lock();
}

int Session::open_pipewire_remote() {
  std::lock_guard lock(mutex_);
  if (closed_) return -1;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, kBus, kPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", handle_.c_str(), &b), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return -1;
  }
  int32_t index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds) {
    fd = g_unix_fd_list_get(fds, index, &error);
    g_clear_error(&error);
    g_object_unref(fds);
  }
  return fd;
}

void Session::set_frame_size(uint32_t node, int width, int height) {
  std::lock_guard lock(mutex_);
  for (auto& [n, size] : frame_sizes_) {
    if (n == node) {
      size = {width, height};
      return;
    }
  }
  frame_sizes_.push_back({node, {width, height}});
}

// Called under the lock.
std::pair<double, double> Session::motion_scale(const PortalStream& stream) const {
  if (!motion_in_stream_pixels_ || !stream.size) return {1.0, 1.0};
  const auto [w, h] = *stream.size;
  for (const auto& [node, size] : frame_sizes_) {
    if (node != stream.node || w <= 0 || h <= 0 || size.first <= 0 || size.second <= 0) continue;
    return {double(size.first) / w, double(size.second) / h};
  }
  return {1.0, 1.0};
}

std::optional<Error> Session::notify(const char* method, void* parameters) {
  // The portal handles each call on a thread of its own, so calls sent back to back can
  // overtake each other (a click before the motion to its place): each one waits for its
  // answer, by which time the portal has passed it on to the desktop.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, kBus, kPath, kRemoteDesktop, method, static_cast<GVariant*>(parameters), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return std::nullopt;
  }
  return call_error("this desktop stopped taking input: ", error);
}

namespace {
// A call on a session that is closed or was given no input.
std::optional<Error> no_input(bool closed) {
  if (closed) return start_again_error("this desktop stopped taking input: the session ended");
  return permanent_error(std::string(kInputRefused));
}
}  // namespace

std::optional<Error> Session::pointer_motion_to(const PortalStream& stream, double x, double y) {
  std::lock_guard lock(mutex_);
  if (closed_ || !devices_) return no_input(closed_);
  const char* h = handle_.c_str();
  const auto [sx, sy] = motion_scale(stream);
  auto absolute = [&](double ax, double ay) {
    return notify("NotifyPointerMotionAbsolute",
                  g_variant_new("(o@a{sv}udd)", h, empty_options(), stream.node, ax, ay));
  };
  if (sx <= 1 && sy <= 1) return absolute(x, y);
  // mutter, on a monitor scaled in a logical layout, takes absolute motion in the stream's
  // pixels while the portal refuses any position beyond the stream's size: the pointer goes
  // to the nearest position the portal takes, then the rest of the way by relative motion,
  // which mutter takes in the layout's units.
  const double px = x * sx, py = y * sy;
  const double ax = std::min(px, std::max(stream.size->first - 1.0, 0.0));
  const double ay = std::min(py, std::max(stream.size->second - 1.0, 0.0));
  if (auto failed = absolute(ax, ay)) return failed;
  if (ax == px && ay == py) return std::nullopt;
  return notify("NotifyPointerMotion",
                g_variant_new("(o@a{sv}dd)", h, empty_options(), (px - ax) / sx, (py - ay) / sy));
}

std::optional<Error> Session::pointer_button(uint32_t code, bool pressed) {
  std::lock_guard lock(mutex_);
  if (closed_ || !devices_) return no_input(closed_);
  return notify("NotifyPointerButton",
                g_variant_new("(o@a{sv}iu)", handle_.c_str(), empty_options(),
                              static_cast<int32_t>(code), pressed ? 1u : 0u));
}

std::optional<Error> Session::pointer_axis_discrete(uint32_t axis, int32_t clicks) {
  std::lock_guard lock(mutex_);
  if (closed_ || !devices_) return no_input(closed_);
  const auto steps = static_cast<int32_t>(
      std::clamp<int64_t>(int64_t(clicks) * units_per_click_, INT32_MIN, INT32_MAX));
  return notify("NotifyPointerAxisDiscrete",
                g_variant_new("(o@a{sv}ui)", handle_.c_str(), empty_options(), axis, steps));
}

std::optional<Error> Session::keyboard_keycode(uint32_t code, bool pressed) {
  std::lock_guard lock(mutex_);
  if (closed_ || !devices_) return no_input(closed_);
  return notify("NotifyKeyboardKeycode",
                g_variant_new("(o@a{sv}iu)", handle_.c_str(), empty_options(),
                              static_cast<int32_t>(code), pressed ? 1u : 0u));
}

void Session::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (!connection_ || handle_.empty()) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, kBus, handle_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
}

}  // namespace nivra::platform::portal

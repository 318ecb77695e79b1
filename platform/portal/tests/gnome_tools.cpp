#include "platform/portal/tests/gnome_tools.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/portal/portal.h"

namespace nivra::platform::portal::testing {
namespace {

using namespace std::chrono_literals;

std::string call_for_path(GDBusConnection* c, const char* bus, const char* path, const char* iface,
                          const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, bus, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
    return {};
  }
  std::string out;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)"))) {
    const char* p = nullptr;
    g_variant_get(reply, "(&o)", &p);
    out = p;
  }
  g_variant_unref(reply);
  return out;
}

int connect_pipewire(const std::string& runtime_dir) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = runtime_dir + "/pipewire-0";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

GDBusConnection* session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

MutterCast::MutterCast() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const char* kBus = "org.gnome.Mutter.ScreenCast";
  const std::string session =
      call_for_path(bus, kBus, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                    "CreateSession", g_variant_new_parsed("(@a{sv} {},)"));
  const std::string stream =
      call_for_path(bus, kBus, session.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                    "RecordMonitor", g_variant_new_parsed("('', {'cursor-mode': <uint32 0>})"));
  const guint id = g_dbus_connection_signal_subscribe(
      bus, kBus, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* p,
         gpointer data) { g_variant_get(p, "(u)", static_cast<uint32_t*>(data)); },
      &node, nullptr);
  (void)call_for_path(bus, kBus, session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start",
                      nullptr);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (node == 0 && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(context, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  g_dbus_connection_signal_unsubscribe(bus, id);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void MutterCast::end() {
  if (!bus) return;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  bus = nullptr;
}

MutterKeyboard::MutterKeyboard() {
  session = call_for_path(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                          "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
  (void)call_for_path(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                      "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
}

MutterKeyboard::~MutterKeyboard() {
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

void MutterKeyboard::tap(uint32_t keysym) {
  for (gboolean down : {gboolean{TRUE}, gboolean{FALSE}}) {
    (void)call_for_path(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                        "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                        g_variant_new("(ub)", keysym, down));
  }
}

std::function<int()> connect_to(const GnomeDesktop& desktop) {
  return [dir = desktop.runtime_dir()] { return connect_pipewire(dir); };
}

bool reddish(const Seen& s) { return s.v > 200 && s.u < 128; }
bool light_grey(const Seen& s) {
  return s.y > 150 && std::abs(s.u - 128) < 20 && std::abs(s.v - 128) < 20;
}
bool bluish(const Seen& s) { return s.u > 200 && s.v < 128; }

void Recorder::stream_did_output(const SampleBuffer& sample, int64_t) {
  const auto& image = *sample.image;
  const uint32_t w = image.width(), h = image.height();
  const uint8_t* y = image.plane(0) + std::size_t{h / 2} * w + w / 2;
  const uint8_t* uv = image.plane(1) + std::size_t{h / 4} * w + (w / 2 & ~1u);
  std::lock_guard lock(mutex_);
  frames_.push_back({*y, uv[0], uv[1], w, h});
  changed_.notify_all();
}

void Recorder::stream_did_stop(StreamEnd why) {
  std::lock_guard lock(mutex_);
  ended_ = why;
  changed_.notify_all();
}

bool Recorder::wait_for(const std::function<bool(const Seen&)>& match, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = checked_; i < frames_.size(); ++i) {
      if (match(frames_[i])) {
        checked_ = i + 1;
        return true;
      }
    }
    return false;
  });
}

bool Recorder::wait_until(const std::function<bool(const Seen&)>& match,
                          std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    if (frames_.empty() || !match(frames_.back())) return false;
    checked_ = frames_.size();
    return true;
  });
}

std::size_t Recorder::count() {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::optional<Seen> Recorder::last() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  return frames_.back();
}

std::optional<StreamEnd> Recorder::wait_for_end(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return ended_.has_value(); });
  return ended_;
}

Recording record(CaptureStream& stream) {
  auto recorder = std::make_shared<Recorder>();
  if (stream.add_stream_output(recorder, kOutputScreen,
                               std::make_shared<SerialQueue>("portal.test")) != std::nullopt) {
    return {};
  }
  auto started = std::make_shared<std::promise<std::optional<Error>>>();
  stream.start_capture([started](std::optional<Error> e) { started->set_value(e); });
  return {recorder, started->get_future()};
}

ScreenWatch::ScreenWatch(GnomeDesktop& desktop, int width, int height) {
  if (cast.node == 0) return;
  StreamConfiguration config;
  config.width = static_cast<uint64_t>(width);
  config.height = static_cast<uint64_t>(height);
  auto stream =
      make_stream_for_testing(connect_to(desktop), cast.node,
                              ContentFilter{ShareableDisplay{1, width, height}, {}}, config);
  if (stream->add_stream_output(seen, kOutputScreen, std::make_shared<SerialQueue>("view")) !=
      std::nullopt) {
    return;
  }
  stream->start_capture([](std::optional<Error>) {});
  view = std::move(stream);
}

ScreenWatch::~ScreenWatch() {
  if (view) view->stop_capture();
}

bool ScreenWatch::answer_dialog(std::initializer_list<uint32_t> keys) {
  if (!dialog_shown(30s)) return false;
  // The dialog takes keys once it has drawn itself and taken the focus.
  std::this_thread::sleep_for(1s);
  MutterKeyboard keyboard;
  for (uint32_t keysym : keys) {
    keyboard.tap(keysym);
    std::this_thread::sleep_for(700ms);
  }
  return true;
}

Painter::Painter(GnomeDesktop& desktop, const char* colour) {
  const char* build = std::getenv("NIVRA_BUILD_DIR");
  const std::string painter = std::string(build ? build : ".") + "/platform/portal/portal_painter";
  int out = -1;
  if (desktop.spawn({painter, colour}, &in_, &out) <= 0) {
    error_ = "the painter did not start";
    return;
  }
  reader_ = std::thread([state = state_, out] { read_loop(*state, out); });
  if (!wait_for("shown", 30s)) error_ = "the painter did not show";
}

Painter::~Painter() {
  // The painter quits when its input closes, which ends the reader.
  if (in_ >= 0) close(in_);
  if (reader_.joinable()) reader_.join();
}

void Painter::paint(const char* colour) {
  const std::string line = std::string(colour) + "\n";
  if (write(in_, line.data(), line.size()) != ssize_t(line.size())) {
    ADD_FAILURE() << "the painter took no colour";
  }
}

bool Painter::wait_for(const std::string& line, std::chrono::seconds limit) {
  return wait_line([&](const std::string& l) { return l == line; }, limit).has_value();
}

std::optional<std::string> Painter::wait_for_prefix(const std::string& prefix,
                                                    std::chrono::seconds limit) {
  return wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit);
}

bool Painter::wait_latest(const std::string& prefix, const std::string& line,
                          std::chrono::seconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    for (auto it = state_->lines.rbegin(); it != state_->lines.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return *it == line;
    }
    return false;
  });
}

std::optional<std::string> Painter::wait_line(const std::function<bool(const std::string&)>& match,
                                              std::chrono::seconds limit) {
  std::unique_lock lock(state_->mutex);
  std::optional<std::string> found;
  state_->changed.wait_for(lock, limit, [&] {
    for (std::size_t i = state_->checked; i < state_->lines.size(); ++i) {
      if (match(state_->lines[i])) {
        state_->checked = i + 1;
        found = state_->lines[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

void Painter::read_loop(State& state, int fd) {
  std::string partial;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(n));
    for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
      std::lock_guard lock(state.mutex);
      state.lines.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
      state.changed.notify_all();
    }
  }
  close(fd);
}

}  // namespace nivra::platform::portal::testing

// The portal backend against a private headless GNOME (mutter, PipeWire, xdg-desktop-portal
// with its GNOME backend). The frame path reads a real monitor stream of mutter's, made
// through mutter's own screen cast interface (no dialog), while a Wayland client paints the
// screen. The portal flow runs against the real portal up to the desktop's dialog, which the
// test answers with the keyboard through mutter's own remote desktop interface.
#include "platform/portal/portal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/common/default_backends.h"
#include "platform/permissions.h"
#include "platform/portal/session.h"
#include "platform/portal/tests/gnome_desktop.h"

namespace nivra::platform::portal {
namespace {

using namespace std::chrono_literals;
using testing::GnomeDesktop;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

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

// A monitor stream made through mutter's own screen cast interface; it lives as long as the
// connection that made it.
struct MutterCast {
  GDBusConnection* bus = session_bus();
  uint32_t node = 0;

  MutterCast() {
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
  ~MutterCast() { end(); }
  // Ends the stream: mutter ends the sessions of a client that goes.
  void end() {
    if (!bus) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
  }
};

// Presses and releases a key through mutter's own remote desktop interface.
struct MutterKeyboard {
  GDBusConnection* bus = session_bus();
  std::string session;
  MutterKeyboard() {
    session =
        call_for_path(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                      "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
    (void)call_for_path(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                        "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
  }
  ~MutterKeyboard() {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  void tap(uint32_t keysym) {
    for (gboolean down : {gboolean{TRUE}, gboolean{FALSE}}) {
      (void)call_for_path(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                          "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                          g_variant_new("(ub)", keysym, down));
    }
  }
};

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

std::function<int()> connect_to(const GnomeDesktop& desktop) {
  return [dir = desktop.runtime_dir()] { return connect_pipewire(dir); };
}

// The centre pixel of each frame: luma, then the two chroma values.
struct Seen {
  uint8_t y, u, v;
};

class Recorder final : public StreamOutput {
 public:
  void stream_did_output(const SampleBuffer& sample, int64_t) override {
    const auto& image = *sample.image;
    const uint32_t w = image.width(), h = image.height();
    const uint8_t* y = image.plane(0) + std::size_t{h / 2} * w + w / 2;
    const uint8_t* uv = image.plane(1) + std::size_t{h / 4} * w + (w / 2 & ~1u);
    std::lock_guard lock(mutex_);
    frames_.push_back({*y, uv[0], uv[1]});
    changed_.notify_all();
  }
  bool wait_for(const std::function<bool(const Seen&)>& match, std::chrono::seconds limit) {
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
  void stream_did_stop(StreamEnd why) override {
    std::lock_guard lock(mutex_);
    ended_ = why;
    changed_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::optional<StreamEnd> wait_for_end(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return ended_.has_value(); });
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> frames_;
  std::size_t checked_ = 0;
  std::optional<StreamEnd> ended_;
};

bool reddish(const Seen& s) { return s.v > 200 && s.u < 128; }
bool light_grey(const Seen& s) {
  return s.y > 150 && std::abs(s.u - 128) < 20 && std::abs(s.v - 128) < 20;
}
bool bluish(const Seen& s) { return s.u > 200 && s.v < 128; }

// What the painter printed, line by line.
class Lines {
 public:
  // Takes `fd`. The reader ends when the painter's end of the pipe closes: the painter is
  // stopped with the desktop, before this goes.
  explicit Lines(int fd) : reader_([state = state_, fd] { read_loop(*state, fd); }) {}
  ~Lines() { reader_.join(); }
  bool wait_for(const std::string& line, std::chrono::seconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
      for (std::size_t i = state_->checked; i < state_->lines.size(); ++i) {
        if (state_->lines[i] == line) {
          state_->checked = i + 1;
          return true;
        }
      }
      return false;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::size_t checked = 0;
  };
  static void read_loop(State& state, int fd) {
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
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread reader_;
};

// A recorder of the stream's screen frames, and how the stream's start ended; no recorder when
// the stream took no output.
struct Recording {
  std::shared_ptr<Recorder> recorder;
  std::future<std::optional<Error>> started;
};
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

// The test's own view of the whole screen through mutter's cast, to see the desktop's dialog.
struct ScreenWatch {
  MutterCast cast;
  std::shared_ptr<Recorder> seen = std::make_shared<Recorder>();
  std::unique_ptr<CaptureStream> view;

  explicit ScreenWatch(GnomeDesktop& desktop) {
    if (cast.node == 0) return;
    StreamConfiguration config;
    config.width = kWidth;
    config.height = kHeight;
    auto stream =
        make_stream_for_testing(connect_to(desktop), cast.node,
                                ContentFilter{ShareableDisplay{1, kWidth, kHeight}, {}}, config);
    if (stream->add_stream_output(seen, kOutputScreen, std::make_shared<SerialQueue>("view")) !=
        std::nullopt) {
      return;
    }
    stream->start_capture([](std::optional<Error>) {});
    view = std::move(stream);
  }
  // False when mutter made no monitor stream or the view took no output.
  [[nodiscard]] bool ok() const { return view != nullptr; }
};

class PortalDesktopTest : public ::testing::Test {
 protected:
  void paint(GnomeDesktop& desktop, const char* colour) {
    if (painter_in_ < 0) {
      const std::string painter =
          std::string(std::getenv("NIVRA_BUILD_DIR")) + "/platform/portal/portal_painter";
      int out = -1;
      ASSERT_GT(desktop.spawn({painter, colour}, &painter_in_, &out), 0);
      painter_ = std::make_unique<Lines>(out);
      ASSERT_TRUE(painter_->wait_for("shown", 30s)) << "the painter did not show";
      return;
    }
    const std::string line = std::string(colour) + "\n";
    ASSERT_EQ(write(painter_in_, line.data(), line.size()), ssize_t(line.size()));
  }
  void TearDown() override {
    if (painter_in_ >= 0) close(painter_in_);
  }
  int painter_in_ = -1;
  std::unique_ptr<Lines> painter_;
};

TEST_F(PortalDesktopTest, FramesFollowTheScreenAndAStillScreenSendsOnlyAskedKeyFrames) {
  GnomeDesktop desktop(kWidth, kHeight, false);
  ASSERT_EQ(desktop.error(), "");
  paint(desktop, "FF0000");
  MutterCast cast;
  ASSERT_NE(cast.node, 0u) << "mutter made no monitor stream";

  StreamConfiguration config;
  config.width = kWidth / 2;
  config.height = kHeight / 2;
  config.minimum_frame_interval = MediaTime::make(1, 30);
  auto repeat = std::make_shared<std::atomic<bool>>(false);
  config.repeat_when = repeat;
  auto stream =
      make_stream_for_testing(connect_to(desktop), cast.node,
                              ContentFilter{ShareableDisplay{1, kWidth, kHeight}, {}}, config);
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(f.get(), std::nullopt);

  EXPECT_TRUE(recorder->wait_for(reddish, 20s)) << "no red frame";
  paint(desktop, "0000FF");
  EXPECT_TRUE(recorder->wait_for(bluish, 20s)) << "no blue frame after the change";

  // A still screen sends nothing...
  std::this_thread::sleep_for(1s);
  const auto before = recorder->count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(recorder->count(), before);
  // ...yet a key frame asked for comes from the last picture.
  repeat->store(true);
  EXPECT_TRUE(recorder->wait_for(bluish, 10s)) << "no key frame on a still screen";
  repeat->store(false);

  // The stream ends when the desktop ends it.
  cast.end();
  EXPECT_EQ(recorder->wait_for_end(20s), StreamEnd::display_gone);
  stream->stop_capture();
}

TEST_F(PortalDesktopTest, TheDesktopsDialogDecidesAndARefusalEndsWithAClearText) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  ASSERT_EQ(screencast_missing(), std::nullopt);
  // This desktop, without wlr protocols, gets the portal backends by default.
  auto platform = default_backends::make_screen_capture();

  std::promise<std::optional<ShareableContent>> content;
  platform->get_shareable_content([&](std::optional<ShareableContent> c, std::optional<Error>) {
    content.set_value(std::move(c));
  });
  auto c = content.get_future().get();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->displays.size(), 1u);
  EXPECT_EQ(c->displays[0].width, kWidth);
  EXPECT_EQ(c->displays[0].height, kHeight);
  EXPECT_EQ(default_backends::make_event_poster()->display_bounds(c->displays[0].display_id),
            (Rect{0, 0, kWidth, kHeight}));

  StreamConfiguration config;
  config.width = kWidth;
  config.height = kHeight;
  auto stream = platform->make_stream(ContentFilter{c->displays[0], {}}, config);
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);
  // The portal waits for the person: nothing is answered while the dialog is open.
  EXPECT_EQ(f.wait_for(3s), std::future_status::timeout);
  MutterKeyboard keyboard;
  for (int i = 0; i < 20 && f.wait_for(1s) == std::future_status::timeout; ++i) {
    keyboard.tap(0xff1b);  // Escape
  }
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the dialog did not close";
  EXPECT_EQ(f.get(), std::string(kRefused));
  EXPECT_EQ(recorder->count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(desktop.dir()) / "home" / ".local" /
                                       "share" / "app.nivra.remote" / kTokenFileName));
}

TEST_F(PortalDesktopTest, AStreamStoppedWhileTheDialogWaitsGivesUpTheRequest) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  auto platform = make_screen_capture(std::filesystem::path(desktop.dir()) / "data" / "token");
  StreamConfiguration config;
  config.width = kWidth;
  config.height = kHeight;
  auto stream =
      platform->make_stream(ContentFilter{ShareableDisplay{1, kWidth, kHeight}, {}}, config);
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);
  ASSERT_EQ(f.wait_for(3s), std::future_status::timeout) << "no dialog waited for the person";
  stream->stop_capture();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_EQ(f.get(), "the screen sharing request was given up");
  EXPECT_EQ(recorder->count(), 0u);
}

TEST_F(PortalDesktopTest, ScreenAndInputGoThroughThePortalOnceTheDialogIsAccepted) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  paint(desktop, "FF0000");
  // The permissions the page shows: this desktop gives both through its portal.
  EXPECT_EQ(platform::screen_capture_missing(), std::nullopt);
  EXPECT_EQ(platform::input_missing(), std::nullopt);

  // The test's own view of the screen, to see the desktop's dialog come.
  ScreenWatch screen(desktop);
  ASSERT_TRUE(screen.ok());

  auto platform = make_screen_capture(std::filesystem::path(desktop.dir()) / "data" /
                                      std::string(kTokenFileName));
  std::promise<std::optional<ShareableContent>> content;
  platform->get_shareable_content([&](std::optional<ShareableContent> c, std::optional<Error>) {
    content.set_value(std::move(c));
  });
  auto c = content.get_future().get();
  ASSERT_TRUE(c && c->displays.size() == 1);
  const ShareableDisplay display = c->displays[0];
  auto poster = make_event_poster();
  EXPECT_EQ(poster->display_bounds(display.display_id), (Rect{0, 0, kWidth, kHeight}));

  StreamConfiguration config;
  config.width = kWidth / 2;
  config.height = kHeight / 2;
  auto stream = platform->make_stream(ContentFilter{display, {}}, config);
  auto [recorder, f] = record(*stream);
  ASSERT_TRUE(recorder);

  // The dialog: its monitor is chosen already; Tab, Tab, Space turns "Allow remote
  // interaction" on, Tab, Tab, Space presses "Share". The first key only wakes mutter's
  // keyboard up.
  ASSERT_TRUE(screen.seen->wait_for(light_grey, 30s)) << "no dialog came";
  std::this_thread::sleep_for(1s);
  MutterKeyboard keyboard;
  for (uint32_t keysym : {0xffe1u, 0xff09u, 0xff09u, 0x20u, 0xff09u, 0xff09u, 0x20u}) {
    keyboard.tap(keysym);
    std::this_thread::sleep_for(700ms);
  }
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the dialog was not accepted";
  ASSERT_EQ(f.get(), std::nullopt);
  screen.view->stop_capture();

  // The screen, then a change of it.
  EXPECT_TRUE(recorder->wait_for(reddish, 20s)) << "no red frame";
  paint(desktop, "0000FF");
  EXPECT_TRUE(recorder->wait_for(bluish, 20s)) << "no blue frame after the change";

  // The pointer reaches the client at the right place; buttons, the wheel and keys (by
  // position) reach it too.
  auto post = [&](std::optional<Event> e) {
    ASSERT_TRUE(e);
    poster->post(*e);
  };
  post(make_mouse_event(EventType::MouseMoved, {123, 77}, kButtonLeft));
  post(make_mouse_event(EventType::LeftMouseDown, {123, 77}, kButtonLeft));
  post(make_mouse_event(EventType::LeftMouseUp, {123, 77}, kButtonLeft));
  EXPECT_TRUE(painter_->wait_for("press 1 123 77", 10s));
  EXPECT_TRUE(painter_->wait_for("release 1 123 77", 10s));
  post(make_mouse_event(EventType::RightMouseDown, {600, 400}, kButtonRight));
  post(make_mouse_event(EventType::RightMouseUp, {600, 400}, kButtonRight));
  EXPECT_TRUE(painter_->wait_for("press 3 600 400", 10s));
  post(make_scroll_wheel_event(ScrollUnit::Line, 1, -2, 0, 0));
  EXPECT_TRUE(painter_->wait_for("scroll down", 10s));
  post(make_keyboard_event(0x00, true));  // the key at A's place
  post(make_keyboard_event(0x00, false));
  EXPECT_TRUE(painter_->wait_for("key 30", 10s));
  EXPECT_TRUE(painter_->wait_for("keyup 30", 10s));

  // A key and a button still held when the poster goes are let go.
  post(make_keyboard_event(0x0B, true));  // B's place
  post(make_mouse_event(EventType::LeftMouseDown, {10, 10}, kButtonLeft));
  EXPECT_TRUE(painter_->wait_for("key 48", 10s));
  EXPECT_TRUE(painter_->wait_for("press 1 10 10", 10s));
  poster.reset();
  EXPECT_TRUE(painter_->wait_for("keyup 48", 10s));
  EXPECT_TRUE(painter_->wait_for("release 1 10 10", 10s));
  stream->stop_capture();
}

TEST_F(PortalDesktopTest, AScreenOnlySessionIsApprovedOnceThenRestoredWithoutTheDialog) {
  GnomeDesktop desktop(kWidth, kHeight, true);
  ASSERT_EQ(desktop.error(), "");
  ScreenWatch screen(desktop);
  ASSERT_TRUE(screen.ok());

  // Screen only: the desktop's remote desktop portal (version 1) keeps no grant.
  const auto token_file = std::filesystem::path(desktop.dir()) / "data" / "token";
  const Session::Options options{false, token_file};
  std::atomic<bool> cancel{false};
  auto first = std::async(std::launch::async, [&] { return Session::start(options, &cancel); });
  ASSERT_TRUE(screen.seen->wait_for(light_grey, 30s)) << "no dialog came";
  std::this_thread::sleep_for(1s);
  // The dialog: the monitor is chosen and "Remember this selection" ticked already; three
  // Tabs reach "Share", Space presses it. The first key only wakes mutter's keyboard up.
  MutterKeyboard keyboard;
  for (uint32_t keysym : {0xffe1u, 0xff09u, 0xff09u, 0xff09u, 0x20u}) {
    keyboard.tap(keysym);
    std::this_thread::sleep_for(700ms);
  }
  if (first.wait_for(20s) != std::future_status::ready) {
    cancel = true;
    ADD_FAILURE() << "the dialog was not accepted";
    return;
  }
  auto session = first.get();
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_FALSE(session.value()->streams().empty());
  EXPECT_FALSE(session.value()->has_input());
  const auto token = read_token(token_file);
  ASSERT_TRUE(token) << "no restore token kept";
  session.value().reset();

  // The next session starts with no dialog.
  auto second = std::async(std::launch::async, [&] { return Session::start(options, &cancel); });
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "the dialog came again";
  auto restored = second.get();
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_FALSE(restored.value()->streams().empty());
  screen.view->stop_capture();
}

}  // namespace
}  // namespace nivra::platform::portal

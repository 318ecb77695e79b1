// Whole sessions against the browser viewer: the session engine runs on a real data channel
// and video track, captures a private X server with two monitors, and the viewer (headless
// Chromium) decodes the picture, sends input, files and clipboard content and ends the
// session by closing its channel or by dying.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/x11/x11.h"
#include "platform/xserver/painter.h"
#include "platform/xserver/xvfb.h"
#include "remote-host/lib.h"
#include "rt/rt.h"
#include "tests/e2e/viewer_session.h"

// Last: Xlib's macros (Bool, Status, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "tests/e2e/x11_noise.h"

namespace nivra::remote_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What a command on the display writes to its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

constexpr int kLeftW = 640, kRightW = 800, kHeight = 480;

// A window over the whole screen that records the key and button presses it gets.
class InputWindow {
 public:
  InputWindow() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | ButtonPressMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kLeftW + kRightW, kHeight, 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~InputWindow() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  [[nodiscard]] bool ok() const { return dpy_ != nullptr; }

  struct Seen {
    std::vector<KeySym> keys;
    std::vector<std::pair<int, int>> clicks;  // root coordinates
    std::vector<unsigned> buttons;
  };
  // Collects events until `done` holds or the limit passes.
  Seen collect(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds limit) {
    Seen seen;
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done(seen) && std::chrono::steady_clock::now() < end) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == KeyPress) seen.keys.push_back(XLookupKeysym(&e.xkey, 0));
        if (e.type == ButtonPress) {
          seen.clicks.emplace_back(e.xbutton.x_root, e.xbutton.y_root);
          seen.buttons.push_back(e.xbutton.button);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

// Fills a window on the left monitor with fresh noise 30 times a second while it lives, so
// that the encoder has more to say than its bit rate allows.
class Noise {
 public:
  Noise() {
    thread_ = std::thread([this] {
      Display* dpy = XOpenDisplay(nullptr);
      if (!dpy) return;
      {
        nivra::e2e::NoiseWindow win(dpy, 0, 0, kLeftW, kHeight, 12345);
        while (!done_.load()) {
          win.paint();
          std::this_thread::sleep_for(33ms);
        }
      }
      XCloseDisplay(dpy);
    });
  }
  ~Noise() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Sessions on a private X server with two monitors, one for the whole suite.
class SessionE2e : public ViewerSessionE2e {
 protected:
  static void SetUpTestSuite() {
    server_ = new nivra::platform::xserver::Xvfb(
        kLeftW + kRightW, kHeight,
        {{"left", 0, 0, kLeftW, kHeight}, {"right", kLeftW, 0, kRightW, kHeight}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(server_->error(), "");
    ViewerSessionE2e::SetUp();
  }
  void prepare() override {
    clipboard_ = nivra::platform::clipboard();  // the display's own CLIPBOARD selection
  }

  static nivra::platform::xserver::Xvfb* server_;
  std::shared_ptr<nivra::platform::Clipboard> clipboard_;
};

nivra::platform::xserver::Xvfb* SessionE2e::server_ = nullptr;

TEST_F(SessionE2e, GreetsStreamsTakesInputAndSwitchesDisplays) {
  InputWindow window;
  ASSERT_TRUE(window.ok());
  // A small box in a corner of each monitor keeps changing: a still screen sends one frame.
  nivra::platform::xserver::Painter painter(server_->display(),
                                            {{8, 8, 32, 32}, {kLeftW + 8, 8, 32, 32}});
  ASSERT_TRUE(painter.ok());
  start(true);
  const auto ids = server_->monitor_ids();
  // The greetings, in order, before anything else.
  auto hello = next("hello");
  ASSERT_TRUE(hello);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(*hello, json::parse(R"({"t":"hello","os":"linux"})"));
  EXPECT_EQ(next("mode"), json::parse(R"({"t":"mode","control":true})"));
  EXPECT_EQ(next("screen"), (json{{"t", "screen"}, {"w", kLeftW}, {"h", kHeight}}));
  auto displays = next("displays");
  ASSERT_TRUE(displays);
  EXPECT_EQ((*displays)["current"], ids[0]);
  EXPECT_EQ((*displays)["list"].size(), 2u);

  // The viewer decodes the left monitor.
  auto s = stats(20);
  EXPECT_GE(s.value("framesDecoded", 0), 20) << s.dump();
  EXPECT_EQ(s.value("frameWidth", 0), kLeftW) << s.dump();

  // A click and a key reach the window on the display.
  send({{"t", "down"}, {"x", 0.25}, {"y", 0.5}, {"b", 0}});
  send({{"t", "up"}, {"x", 0.25}, {"y", 0.5}, {"b", 0}});
  send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  send({{"t", "key"}, {"code", "KeyA"}, {"down", false}});
  auto seen =
      window.collect([](const auto& x) { return !x.keys.empty() && !x.clicks.empty(); }, 10s);
  ASSERT_EQ(seen.clicks.size(), 1u);
  EXPECT_NEAR(seen.clicks[0].first, kLeftW / 4, 1);
  EXPECT_NEAR(seen.clicks[0].second, kHeight / 2, 1);
  EXPECT_EQ(seen.buttons[0], 1u);
  ASSERT_EQ(seen.keys.size(), 1u);
  EXPECT_EQ(seen.keys[0], static_cast<KeySym>(XK_a));

  // The right monitor: the viewer is told, and the picture takes its size.
  send({{"t", "display"}, {"id", ids[1]}});
  EXPECT_EQ(next("screen"), (json{{"t", "screen"}, {"w", kRightW}, {"h", kHeight}}));
  displays = next("displays");
  ASSERT_TRUE(displays);
  EXPECT_EQ((*displays)["current"], ids[1]);
  auto end = std::chrono::steady_clock::now() + 15s;
  while (s.value("frameWidth", 0) != kRightW && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    s = stats(0);
  }
  EXPECT_EQ(s.value("frameWidth", 0), kRightW) << s.dump();
  // Input now lands on the right monitor.
  send({{"t", "down"}, {"x", 0.5}, {"y", 0.5}, {"b", 2}});
  send({{"t", "up"}, {"x", 0.5}, {"y", 0.5}, {"b", 2}});
  seen = window.collect([](const auto& x) { return !x.clicks.empty(); }, 10s);
  ASSERT_EQ(seen.clicks.size(), 1u);
  EXPECT_NEAR(seen.clicks[0].first, kLeftW + kRightW / 2, 1);
  EXPECT_EQ(seen.buttons[0], 3u);
}

TEST_F(SessionE2e, PictureLevelChangesTheBitRate) {
  Noise noise;
  start(true);
  ASSERT_TRUE(next("displays"));
  // Bytes the viewer receives over 3 s, after 2.5 s to settle at the new rate (on a busy
  // machine the frames already encoded at the old rate take a while to drain).
  auto rate = [&] {
    std::this_thread::sleep_for(2500ms);
    auto a = stats(0).value("bytesReceived", 0.0);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    auto b = stats(0).value("bytesReceived", 0.0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (b - a) * 8 / secs;
  };
  send({{"t", "picture"}, {"level", 0}});
  const double low = rate();
  send({{"t", "picture"}, {"level", 2}});
  const double high = rate();
  send({{"t", "quality"}, {"relay", true}});
  const double relay = rate();
  RecordProperty("bits_per_second",
                 std::to_string(low) + " " + std::to_string(high) + " " + std::to_string(relay));
  // 1.5, 8 and 2 Mbit/s asked for; the encoder keeps roughly to each.
  EXPECT_GT(low, 0.5e6);
  EXPECT_LT(low, 2.5e6);
  EXPECT_GT(high, 2.5 * low) << "level 0: " << low << " bit/s, level 2: " << high;
  EXPECT_LT(relay, 0.6 * high) << "relay: " << relay << " bit/s, level 2: " << high;
}

TEST_F(SessionE2e, FilesAndClipboardCrossBothWays) {
  start(true);
  ASSERT_TRUE(next("displays"));

  // A file from the viewer, under a name that tries to leave the folder.
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + 5);
  send({{"t", "file"}, {"id", 1}, {"name", "../../etc/notes:1.txt"}, {"size", body.size()}});
  for (size_t at = 0; at < body.size(); at += 32768)
    send({{"t", "chunk"}, {"id", 1}, {"data", base::b64(body.substr(at, 32768))}});
  send({{"t", "filedone"}, {"id", 1}});
  auto saved = next("filesaved");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (json{{"t", "filesaved"}, {"id", 1}, {"name", "notes1.txt"}}));
  std::ifstream in(home_ / "Downloads" / "notes1.txt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body);

  // A file to the viewer.
  fs::path out = home_ / "..report.bin";
  {
    std::ofstream o(out, std::ios::binary);
    o << body << body;
  }
  auto sender = rt::spawn([&] { send_files_task(session_, channel_, stop_, {out}); });
  auto file = next("file");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["name"], "report.bin");
  EXPECT_EQ((*file)["size"], 2 * body.size());
  std::string got;
  for (;;) {
    auto m = next("chunk", 1ms);
    if (!m) {
      if (next("filedone", 100ms)) break;
      continue;
    }
    auto b = base::unb64((*m)["data"].get<std::string>());
    ASSERT_TRUE(b);
    got.append(b->begin(), b->end());
  }
  while (auto m = next("chunk", 1ms)) {
    auto b = base::unb64((*m)["data"].get<std::string>());
    got.append(b->begin(), b->end());
  }
  EXPECT_EQ(got, body + body);
  ASSERT_TRUE(sender.join());

  // Clipboard text and an image from the viewer are written to the display's clipboard, where
  // other programs read them, and are not sent back.
  send({{"t", "clipboard"}, {"text", "from the viewer"}});
  std::vector<uint8_t> png(50000);
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint8_t>(i * 11);
  auto parts = remote_proto::clip_image_parts(png);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (clipboard_->read_text() != "from the viewer" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clipboard_->read_text(), "from the viewer");
  EXPECT_EQ(output_of("timeout 5 xclip -o -selection clipboard"), "from the viewer");
  for (const auto& p : parts)
    send({{"t", "clipimage"}, {"data", p.data}, {"last", p.last}, {"text", p.last ? "pic" : ""}});
  while (clipboard_->read_image() != png && std::chrono::steady_clock::now() < end + 5s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clipboard_->read_image(), png);
  auto other = nivra::platform::x11::make_clipboard();  // another program on the display
  EXPECT_EQ(other->read_image(), png);
  EXPECT_EQ(other->read_text(), "pic");
  EXPECT_FALSE(next("clipboard", 1600ms)) << "the viewer's clipboard came back";
  EXPECT_FALSE(next("clipimage", 10ms)) << "the viewer's image came back";

  // Copied here by other programs: sent to the viewer.
  ASSERT_EQ(std::system("printf 'copied here' | timeout 5 xclip -i -selection clipboard"), 0);
  EXPECT_EQ(next("clipboard", 3s), (json{{"t", "clipboard"}, {"text", "copied here"}}));
  other->write_image(png, "with an image");
  std::string image;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto m = next("clipimage", 3s);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["last"], i + 1 == parts.size());
    EXPECT_EQ((*m)["text"], i + 1 == parts.size() ? "with an image" : "");
    image += (*m)["data"].get<std::string>() == parts[i].data ? "" : "x";
  }
  EXPECT_EQ(image, "");
}

// The viewer's received video passes a transform that can send key-frame requests.
class SessionKeyFrames : public SessionE2e {
 protected:
  std::vector<std::string> viewer_args() const override {
    return {"--video=h264", "--key-frames=yes"};
  }
};

// A browser asks for a key frame on its own (an RTCP PLI, as after a loss it cannot repair).
// On a still screen the last picture comes again as a key frame and is decoded.
TEST_F(SessionKeyFrames, ViewersKeyFrameRequestIsAnsweredOnAStillScreen) {
  start(false);
  ASSERT_TRUE(next("displays"));
  auto s = stats(1);
  ASSERT_GE(s.value("framesDecoded", 0), 1) << s.dump();
  std::this_thread::sleep_for(500ms);  // nothing on the screen changes from here on
  const int before = stats(0).value("framesDecoded", 0);
  std::string latencies;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(viewer_.send({{"type", "request-key-frame"}, {"timeoutMs", 5000}}));
    auto key = viewer_.next_of("key-frame", 15s);
    ASSERT_TRUE(key) << "the viewer did not answer";
    ASSERT_TRUE((*key)["ms"].is_number())
        << "no key frame came for request " << i << ": " << key->dump();
    latencies += (latencies.empty() ? "" : " ") + std::to_string((*key)["ms"].get<double>());
    std::this_thread::sleep_for(300ms);
  }
  s = stats(before + 3);
  EXPECT_GE(s.value("framesDecoded", 0), before + 3) << s.dump();
  RecordProperty("key_frame_ms", latencies);
  std::printf("key-frame request -> key frame at the viewer (ms): %s\n", latencies.c_str());
}

TEST_F(SessionE2e, ViewerClosingItsChannelEndsTheSessionAndLeavesNoPartFile) {
  start(true);
  ASSERT_TRUE(next("displays"));
  send({{"t", "file"}, {"id", 3}, {"name", "half.bin"}, {"size", 1000}});
  send({{"t", "chunk"}, {"id", 3}, {"data", base::b64(std::string(10, 'a'))}});
  auto end = std::chrono::steady_clock::now() + 5s;
  while (downloads().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(downloads().size(), 1u);
  ASSERT_TRUE(viewer_.send({{"type", "close-channel"}}));
  EXPECT_EQ(finish(10s), "the session ended");
  EXPECT_TRUE(stop_->load());
  EXPECT_TRUE(downloads().empty());
}

// A browser that dies says nothing: the connection's keep-alive finds it gone within ~50 s.
TEST_F(SessionE2e, ViewerWhoseBrowserDiesEndsTheSessionAndLeavesNoPartFile) {
  start(true);
  ASSERT_TRUE(next("displays"));
  send({{"t", "file"}, {"id", 4}, {"name", "half.bin"}, {"size", 1000}});
  auto end = std::chrono::steady_clock::now() + 5s;
  while (downloads().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(downloads().size(), 1u);
  ASSERT_TRUE(viewer_.send({{"type", "kill-browser"}}));
  ASSERT_TRUE(viewer_.next_of("browser-killed", 5s));
  EXPECT_EQ(finish(65s), "the session ended");
  EXPECT_TRUE(downloads().empty());
}

}  // namespace
}  // namespace nivra::remote_host

// The real X11 backend on a private Xvfb whose screen is split into two RandR monitors:
// the display list, capture of a drawn picture decoded back from the H.264 output, forced
// key frames, bit-rate changes, and XTest input reaching a real window.
#include "platform/x11/x11.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "decode.h"
#include "platform/common/key_positions.h"
#include "platform/common/own_windows.h"
#include "platform/permissions.h"
#include "platform/testing/backends.h"
#include "platform/xserver/xvfb.h"
#include "screen/capture.h"
#include "screen/input.h"
#include "screen/power.h"
#include "screen/stream.h"
#include "screen/testing/capture_limit.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace nivra::screen {
namespace {

using namespace std::chrono_literals;

// Left monitor 640x480 at (0,0), right monitor 800x600 at (640,0).
constexpr int kRightX = 640;
constexpr int kRightW = 800;
constexpr int kRightH = 600;

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new platform::xserver::Xvfb(
        1440, 600, {{"left", 0, 0, 640, 480}, {"right", kRightX, 0, kRightW, kRightH}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->error().empty()) << server_->error();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    // The pointer stays out of the pictures under test.
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, 5, 5);
    XSync(display_, False);
  }
  void TearDown() override {
    if (window_) XDestroyWindow(display_, window_);
    if (display_) XCloseDisplay(display_);
  }

  uint32_t left_id() const { return server_->monitor_ids().at(0); }
  uint32_t right_id() const { return server_->monitor_ids().at(1); }

  // A window over the right monitor that takes input.
  void open_window(long events) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0;
    attrs.event_mask = events;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), kRightX, 0, kRightW, kRightH, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }

  void fill(unsigned long rgb, int x, int y, int w, int h) {
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, window_, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // The next event of the window within the limit.
  bool next_event(XEvent* event, std::chrono::milliseconds limit = 2s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (XPending(display_)) {
        XNextEvent(display_, event);
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool next_of(int type, XEvent* event, std::chrono::milliseconds limit = 2s) {
    while (next_event(event, limit)) {
      if (event->type != type) continue;
      // Presses of the modifier keys themselves are not what the tests look for.
      if ((type == KeyPress || type == KeyRelease) &&
          IsModifierKey(XLookupKeysym(&event->xkey, 0))) {
        continue;
      }
      return true;
    }
    return false;
  }

  static platform::xserver::Xvfb* server_;
  Display* display_ = nullptr;
  Window window_ = 0;
};

platform::xserver::Xvfb* X11Test::server_ = nullptr;

struct Collected {
  std::mutex mutex;
  std::vector<EncodedFrame> frames;
  EncodedCallback callback() {
    return [this](EncodedFrame f) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST_F(X11Test, TheMonitorsAreTheDisplays) {
  EXPECT_EQ(platform::screen_capture_missing(), std::nullopt);
  EXPECT_EQ(platform::input_missing(), std::nullopt);
  auto list = capture::displays();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list,
            (std::vector<capture::Display>{{left_id(), 640, 480}, {right_id(), kRightW, kRightH}}));

  auto missing = capture::start(12345u, 1920, 1080, 30,
                                [](platform::PixelBufferRef, const platform::MediaTime&) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "that display is not there any more");
  power::user_active();  // the screen saver is reset without error
}

// Holds the X server for one connection alone (as a hung server looks to everyone else)
// until released, and at most for `at_most`, so that a test of code that waits for the
// server fails instead of hanging.
class ServerGrab {
 public:
  ServerGrab(const std::string& name, std::chrono::milliseconds at_most)
      : display_(XOpenDisplay(name.c_str())) {
    XGrabServer(display_);
    XSync(display_, False);
    valve_ = std::thread([this, at_most] {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, at_most, [&] { return released_; });
      XUngrabServer(display_);
      XCloseDisplay(display_);
    });
  }
  ~ServerGrab() { release(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
    if (valve_.joinable()) valve_.join();
  }

 private:
  Display* display_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::thread valve_;
};

TEST_F(X11Test, DestroyingACaptureDoesNotWaitForAStuckServer) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  auto frames = std::make_shared<std::atomic<int>>(0);
  auto cap = capture::start(
      right_id(), 1920, 1080, 30,
      [token, frames](platform::PixelBufferRef, const platform::MediaTime&) { ++*frames; });
  token.reset();
  ASSERT_TRUE(cap.ok()) << cap.error();
  ASSERT_TRUE(wait_for([&] { return frames->load() >= 1; }));
  ServerGrab grab(server_->display(), 3s);
  std::this_thread::sleep_for(200ms);  // the grab thread is now stuck in a request
  const auto began = std::chrono::steady_clock::now();
  { capture::Capture gone = std::move(cap).value(); }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
  grab.release();
  // The thread lets go of the frame callback once the server answers again.
  EXPECT_TRUE(wait_for([&] { return alive.expired(); }));
}

// Connections are opened and closed on several threads at once (a capture left behind on a
// stuck server closes its connection while the next one opens). Library state shared by all
// connections must survive the last of them closing while another one is being set up; when
// it did not, the heap was corrupted and the process aborted in malloc.
TEST_F(X11Test, ConnectionsOpenAndCloseOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto opened = platform::x11::open_display(platform::x11::kCapture);
        if (!opened.display) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}

// The real X11 streams behind a content answer given without asking the server.
class KnownContent final : public platform::ScreenCapturePlatform {
 public:
  explicit KnownContent(platform::ShareableContent content) : content_(std::move(content)) {}
  void get_shareable_content(platform::ContentHandler handler) override {
    handler(content_, std::nullopt);
  }
  std::unique_ptr<platform::CaptureStream> make_stream(
      const platform::ContentFilter& filter, const platform::StreamConfiguration& config) override {
    return real_->make_stream(filter, config);
  }

 private:
  platform::ShareableContent content_;
  std::shared_ptr<platform::ScreenCapturePlatform> real_ = platform::x11::make_screen_capture();
};

TEST_F(X11Test, StartGivesUpOnAStuckServerWithinItsLimit) {
  platform::use_screen_capture_for_testing(
      std::make_shared<KnownContent>(platform::ShareableContent{{{right_id(), kRightW, kRightH}}}));
  capture::testing::ScopedAnswerLimit limit(500ms);
  ServerGrab grab(server_->display(), 3s);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  const auto began = std::chrono::steady_clock::now();
  auto cap = capture::start(right_id(), 1920, 1080, 30,
                            [token](platform::PixelBufferRef, const platform::MediaTime&) {});
  const auto took = std::chrono::steady_clock::now() - began;
  token.reset();
  grab.release();
  platform::use_screen_capture_for_testing(nullptr);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error(), "the capture did not start");
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(wait_for([&] { return alive.expired(); }));
}

std::vector<std::vector<uint8_t>> units_of(Collected& out) {
  std::lock_guard lock(out.mutex);
  std::vector<std::vector<uint8_t>> units;
  for (const auto& f : out.frames) units.push_back(f.annexb);
  return units;
}

bool near(const uint8_t* p, int r, int g, int b) {
  return std::abs(p[0] - r) < 48 && std::abs(p[1] - g) < 48 && std::abs(p[2] - b) < 48;
}
std::string show(const uint8_t* p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

TEST_F(X11Test, TheCapturedPictureAndALaterChangeDecodeAtTheOutputSize) {
  open_window(ExposureMask);
  fill(0xff0000, 0, 0, kRightW / 2, kRightH);                    // red left half
  fill(0x0000ff, kRightW / 2, 0, kRightW / 2, kRightH);          // blue right half
  fill(0x00ff00, kRightW / 2 - 60, kRightH / 2 - 60, 120, 120);  // green square in the middle

  Collected out;
  auto want = std::make_shared<std::atomic<bool>>(false);
  auto stream = Stream::start(right_id(), 400, 400, 30, 1'000'000, want, out.callback());
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(stream->width, 400u);  // 800 x 600 scaled by 0.5
  EXPECT_EQ(stream->height, 300u);
  ASSERT_TRUE(wait_for([&] { return out.size() >= 1; }));
  std::this_thread::sleep_for(200ms);
  const std::size_t first = out.size();

  // A yellow square over the red half: only that part of the screen is read again, and it
  // shows in the next frame (a 33 ms interval; the bound leaves room for a busy machine).
  fill(0xffff00, 100, 100, 100, 100);
  const auto drawn = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return out.size() > first; }));
  EXPECT_LT(std::chrono::steady_clock::now() - drawn, 500ms);
  std::this_thread::sleep_for(100ms);
  { Stream gone = std::move(stream).value(); }

  {
    std::lock_guard lock(out.mutex);
    ASSERT_TRUE(out.frames[0].is_keyframe);
    const std::vector<uint8_t> sps_start{0, 0, 0, 1, 0x67};
    EXPECT_TRUE(std::equal(sps_start.begin(), sps_start.end(), out.frames[0].annexb.begin()));
    for (std::size_t i = 1; i < out.frames.size(); ++i) {
      EXPECT_GT(out.frames[i].pts_us, out.frames[i - 1].pts_us);
      EXPECT_FALSE(out.frames[i].is_keyframe) << i;
    }
  }
  auto units = units_of(out);
  auto decoded = testing::decode(units);
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  ASSERT_EQ(decoded.pictures.size(), units.size());
  const auto& before = decoded.pictures[first - 1];
  ASSERT_EQ(before.width, 400);
  ASSERT_EQ(before.height, 300);
  EXPECT_TRUE(near(before.at(60, 150), 255, 0, 0)) << show(before.at(60, 150));
  EXPECT_TRUE(near(before.at(340, 150), 0, 0, 255)) << show(before.at(340, 150));
  EXPECT_TRUE(near(before.at(200, 150), 0, 255, 0)) << show(before.at(200, 150));
  EXPECT_TRUE(near(before.at(75, 75), 255, 0, 0)) << show(before.at(75, 75));
  const auto& after = decoded.pictures.back();
  EXPECT_TRUE(near(after.at(75, 75), 255, 255, 0)) << show(after.at(75, 75));
  EXPECT_TRUE(near(after.at(52, 52), 255, 255, 0)) << show(after.at(52, 52));
  EXPECT_TRUE(near(after.at(46, 46), 255, 0, 0)) << show(after.at(46, 46));  // just outside
  EXPECT_TRUE(near(after.at(340, 150), 0, 0, 255)) << show(after.at(340, 150));
  EXPECT_TRUE(near(after.at(200, 150), 0, 255, 0)) << show(after.at(200, 150));
}

// Each frame tells which parts of the picture changed since the frame before it, in output
// pixels (here scaled by half), numbered in order: a change covers only its part.
TEST_F(X11Test, FramesTellTheChangedParts) {
  open_window(ExposureMask);
  fill(0x202020, 0, 0, kRightW, kRightH);
  struct Seen {
    std::mutex mutex;
    std::vector<platform::PictureChanges> changes;
  };
  auto seen = std::make_shared<Seen>();
  auto cap = capture::start(right_id(), 400, 300, 30,
                            [seen](platform::PixelBufferRef p, const platform::MediaTime&) {
                              std::lock_guard lock(seen->mutex);
                              seen->changes.push_back(p->changes);
                            });
  ASSERT_TRUE(cap.ok()) << cap.error();
  ASSERT_EQ(cap->width, 400u);
  auto count = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->changes.size();
  };
  ASSERT_TRUE(wait_for([&] { return count() >= 1; }));
  std::this_thread::sleep_for(100ms);
  const std::size_t first = count();
  fill(0xffff00, 200, 100, 100, 80);
  const platform::PixelRect want{100, 50, 50, 40};  // at half the size
  // The bounding box of the parts told since the first frames.
  auto told = [&] {
    std::lock_guard lock(seen->mutex);
    int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (std::size_t i = first; i < seen->changes.size(); ++i) {
      for (const auto& r : seen->changes[i].parts) {
        x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.w), y1 = std::max(y1, r.y + r.h);
      }
    }
    return x1 > x0 ? platform::PixelRect{x0, y0, x1 - x0, y1 - y0} : platform::PixelRect{};
  };
  auto covered = [&] {
    auto u = told();
    return u.x <= want.x && u.y <= want.y && u.x + u.w >= want.x + want.w &&
           u.y + u.h >= want.y + want.h;
  };
  EXPECT_TRUE(wait_for(covered));
  { capture::Capture gone = std::move(cap).value(); }
  const auto u = told();
  EXPECT_LE(u.w, want.w + 8);  // the change's part only, with the scaling filter's margin
  EXPECT_LE(u.h, want.h + 8);
  std::lock_guard lock(seen->mutex);
  ASSERT_FALSE(seen->changes.empty());
  EXPECT_NE(seen->changes[0].source, 0u);
  for (std::size_t i = 1; i < seen->changes.size(); ++i) {
    EXPECT_EQ(seen->changes[i].source, seen->changes[0].source);
    EXPECT_GT(seen->changes[i].sequence, seen->changes[i - 1].sequence);
  }
}

TEST_F(X11Test, ThePointerIsDrawnIntoTheFramesAndFollowed) {
  open_window(ExposureMask);
  fill(0x2080c0, 0, 0, kRightW, kRightH);
  XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, kRightX + 400, 300);
  XSync(display_, False);
  Collected out;
  auto stream = Stream::start(right_id(), 1920, 1080, 30, 2'000'000,
                              std::make_shared<std::atomic<bool>>(false), out.callback());
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(stream->width, 800u);  // smaller than the limits: its own size
  EXPECT_EQ(stream->height, 600u);
  ASSERT_TRUE(wait_for([&] { return out.size() >= 1; }));
  std::this_thread::sleep_for(200ms);
  const std::size_t first = out.size();
  // Moving the pointer alone changes the picture.
  XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, kRightX + 200, 150);
  XSync(display_, False);
  ASSERT_TRUE(wait_for([&] { return out.size() > first; }));
  std::this_thread::sleep_for(100ms);
  { Stream gone = std::move(stream).value(); }
  auto decoded = testing::decode(units_of(out));
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  ASSERT_GT(decoded.pictures.size(), first);
  auto marked_around = [](const testing::Picture& picture, int cx, int cy) {
    int marked = 0;
    for (int y = cy - 12; y < cy + 12; ++y) {
      for (int x = cx - 12; x < cx + 12; ++x) {
        const uint8_t* p = picture.at(x, y);
        marked += std::abs(p[0] - 0x20) + std::abs(p[1] - 0x80) + std::abs(p[2] - 0xc0) > 120;
      }
    }
    return marked;
  };
  const auto& before = decoded.pictures[first - 1];
  EXPECT_GT(marked_around(before, 400, 300), 10);  // the pointer's shape is there
  EXPECT_EQ(marked_around(before, 200, 150), 0);
  EXPECT_EQ(marked_around(before, 700, 500), 0);
  const auto& after = decoded.pictures.back();
  EXPECT_EQ(marked_around(after, 400, 300), 0);  // the old place shows the window again
  EXPECT_GT(marked_around(after, 200, 150), 10);
}

TEST_F(X11Test, AStillScreenSendsNothingButAKeyFrameOnRequest) {
  open_window(ExposureMask);
  fill(0x336699, 0, 0, kRightW, kRightH);
  Collected out;
  auto want = std::make_shared<std::atomic<bool>>(false);
  auto stream = Stream::start(right_id(), 320, 320, 30, 500'000, want, out.callback());
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(wait_for([&] { return out.size() >= 1; }));
  std::this_thread::sleep_for(100ms);
  const std::size_t still = out.size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(out.size(), still) << "frames of a screen where nothing changed";
  for (int request = 0; request < 2; ++request) {
    const std::size_t before = out.size();
    want->store(true);
    ASSERT_TRUE(wait_for([&] { return out.size() > before; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(want->load());
    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.frames.size(), before + 1);  // one picture, once
    EXPECT_TRUE(out.frames.back().is_keyframe);
  }
  { Stream gone = std::move(stream).value(); }
  auto decoded = testing::decode(units_of(out));
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_TRUE(near(decoded.pictures.back().at(160, 120), 0x33, 0x66, 0x99))
      << show(decoded.pictures.back().at(160, 120));
}

// A screen that changes far more often than the frame rate: the changes wake the capture,
// frames keep at least one interval apart, the last state shows, and once the screen is
// still again nothing more goes out.
TEST_F(X11Test, ABusyScreenKeepsTheFrameRateAndAStillOneSendsNothing) {
  open_window(ExposureMask);
  fill(0x000000, 0, 0, kRightW, kRightH);
  Collected out;
  auto want = std::make_shared<std::atomic<bool>>(false);
  constexpr uint32_t kFps = 20;  // 50 ms apart
  auto stream = Stream::start(right_id(), 400, 300, kFps, 1'000'000, want, out.callback());
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(wait_for([&] { return out.size() >= 1; }));
  std::this_thread::sleep_for(200ms);
  const std::size_t before = out.size();

  std::atomic<bool> done{false};
  std::thread painter([&] {
    Display* d = XOpenDisplay(server_->display().c_str());
    GC gc = XCreateGC(d, window_, 0, nullptr);
    for (unsigned i = 0; !done; ++i) {
      XSetForeground(d, gc, i % 2 ? 0xff0000 : 0x0000ff);
      XFillRectangle(d, window_, gc, 100, 100, 64, 64);
      XSync(d, False);
      std::this_thread::sleep_for(2ms);
    }
    XSetForeground(d, gc, 0x00ff00);  // the last state
    XFillRectangle(d, window_, gc, 100, 100, 64, 64);
    XSync(d, False);
    XFreeGC(d, gc);
    XCloseDisplay(d);
  });
  std::this_thread::sleep_for(1200ms);
  done = true;
  painter.join();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(out.mutex);
    return out.frames.size() > before + 1;
  }));
  std::this_thread::sleep_for(300ms);
  const std::size_t settled = out.size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(out.size(), settled) << "frames of a screen where nothing changed";
  { Stream gone = std::move(stream).value(); }

  {
    std::lock_guard lock(out.mutex);
    EXPECT_GE(out.frames.size() - before, 5u) << "the changes were not followed";
    for (std::size_t i = 1; i < out.frames.size(); ++i) {
      EXPECT_GE(out.frames[i].pts_us - out.frames[i - 1].pts_us, 1'000'000 / kFps - 500) << i;
    }
  }
  auto decoded = testing::decode(units_of(out));
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_TRUE(near(decoded.pictures.back().at(66, 66), 0, 255, 0))
      << show(decoded.pictures.back().at(66, 66));
}

// Changes only inside one of our own windows (the live dot) go out a few times a second; a
// change anywhere else, also in another window over ours, brings the full rate back; the last
// state of the dot still shows.
TEST_F(X11Test, ChangesOnlyInOurOwnWindowsGoOutAtALowRate) {
  open_window(ExposureMask);
  fill(0x000000, 0, 0, kRightW, kRightH);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x202020;
  const Window own = XCreateWindow(display_, DefaultRootWindow(display_), kRightX + 400, 300, 200,
                                   200, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(display_, own);
  XSync(display_, False);
  platform::add_own_window(own);

  Collected out;
  auto want = std::make_shared<std::atomic<bool>>(false);
  auto stream = Stream::start(right_id(), 400, 300, 30, 1'000'000, want, out.callback());
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(wait_for([&] { return out.size() >= 1; }));
  std::this_thread::sleep_for(200ms);

  // Repaints a square in `target` at about 30 Hz for `length`; returns the frames sent.
  auto frames_while_painting = [&](Window target, std::chrono::milliseconds length,
                                   unsigned long last) {
    const std::size_t before = out.size();
    Display* d = XOpenDisplay(server_->display().c_str());
    GC gc = XCreateGC(d, target, 0, nullptr);
    const auto end = std::chrono::steady_clock::now() + length;
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
      XSetForeground(d, gc, i % 2 ? 0xff0000 : 0x0000ff);
      XFillRectangle(d, target, gc, 50, 50, 64, 64);
      XSync(d, False);
      std::this_thread::sleep_for(33ms);
    }
    const std::size_t sent = out.size() - before;
    XSetForeground(d, gc, last);
    XFillRectangle(d, target, gc, 50, 50, 64, 64);
    XSync(d, False);
    XFreeGC(d, gc);
    XCloseDisplay(d);
    return sent;
  };
  const std::size_t own_only = frames_while_painting(own, 2000ms, 0x00ff00);
  EXPECT_GE(own_only, 2u) << "the dot stopped being shown";
  EXPECT_LE(own_only, 12u) << "our own window's changes went out at the full rate";
  std::this_thread::sleep_for(600ms);  // the held last state goes out

  // Another program's window over ours: its changes are not ours.
  const Window cover = XCreateWindow(display_, DefaultRootWindow(display_), kRightX + 520, 360, 80,
                                     120, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(display_, cover);
  XSync(display_, False);
  const std::size_t covered = frames_while_painting(cover, 2000ms, 0x000000);
  EXPECT_GE(covered, 20u) << "a window over ours was sent at the low rate";
  XDestroyWindow(display_, cover);
  XSync(display_, False);
  std::this_thread::sleep_for(300ms);

  const std::size_t elsewhere = frames_while_painting(window_, 2000ms, 0xffffff);
  EXPECT_GE(elsewhere, 20u) << "a change outside our windows did not restore the full rate";
  std::this_thread::sleep_for(300ms);
  platform::remove_own_window(own);
  { Stream gone = std::move(stream).value(); }
  XDestroyWindow(display_, own);

  auto decoded = testing::decode(units_of(out));
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  // The own window's square at (450, 350) on the monitor, half size in the output.
  EXPECT_TRUE(near(decoded.pictures.back().at(241, 191), 0, 255, 0))
      << show(decoded.pictures.back().at(241, 191));
  EXPECT_TRUE(near(decoded.pictures.back().at(41, 41), 255, 255, 255))
      << show(decoded.pictures.back().at(41, 41));
}

TEST_F(X11Test, BitRateChangesTakeEffect) {
  open_window(ExposureMask);
  std::atomic<bool> done{false};
  // Changing content: fresh noise over the right monitor, 20 times a second.
  std::thread painter([&] {
    Display* d = XOpenDisplay(server_->display().c_str());
    std::mt19937 rng(7);
    const int w = 400, h = 300;
    std::vector<uint32_t> pixels(static_cast<std::size_t>(w) * h);
    char* data = static_cast<char*>(std::malloc(pixels.size() * 4));
    XImage* image =
        XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data, w, h, 32, 0);
    GC gc = XCreateGC(d, window_, 0, nullptr);
    while (!done) {
      for (int i = 0; i < w * h; ++i) reinterpret_cast<uint32_t*>(data)[i] = rng() & 0xffffff;
      for (int y = 0; y < kRightH; y += h) {
        for (int x = 0; x < kRightW; x += w) XPutImage(d, window_, gc, image, 0, 0, x, y, w, h);
      }
      XSync(d, False);
      std::this_thread::sleep_for(50ms);
    }
    XFreeGC(d, gc);
    XDestroyImage(image);
    XCloseDisplay(d);
  });

  Collected out;
  auto want = std::make_shared<std::atomic<bool>>(false);
  auto stream = Stream::start(right_id(), 400, 300, 15, 3'000'000, want, out.callback());
  ASSERT_TRUE(stream.ok()) << stream.error();
  auto bytes_during = [&](std::chrono::milliseconds span) {
    std::size_t first = out.size();
    std::this_thread::sleep_for(span);
    std::lock_guard lock(out.mutex);
    std::size_t total = 0;
    for (std::size_t i = first; i < out.frames.size(); ++i) total += out.frames[i].annexb.size();
    return total;
  };
  std::this_thread::sleep_for(500ms);
  const std::size_t high = bytes_during(1500ms);
  ASSERT_TRUE(stream->set_bitrate(150'000).ok());
  std::this_thread::sleep_for(1000ms);
  const std::size_t low = bytes_during(1500ms);
  done = true;
  painter.join();
  { Stream gone = std::move(stream).value(); }
  EXPECT_GT(high, 200'000u);
  EXPECT_LT(low * 4, high) << "high " << high << " low " << low;
}

TEST_F(X11Test, EventsReachTheWindowAtTheMappedPoints) {
  open_window(ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
  Injector inj(right_id());
  EXPECT_EQ(inj.x, kRightX);
  EXPECT_EQ(inj.y, 0);
  EXPECT_EQ(inj.width, kRightW);
  EXPECT_EQ(inj.height, kRightH);

  auto pointer = [&] {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return std::pair{rx, ry};
  };
  inj.move(0.5, 0.25, 0);
  EXPECT_TRUE(wait_for([&] { return pointer() == std::pair{kRightX + 400, 150}; }));
  inj.move(7, -3, 0);  // clamped to the right edge and the top
  EXPECT_TRUE(wait_for([&] {
    return pointer() == std::pair{kRightX + kRightW - 1, 0};
  })) << pointer().first
      << "," << pointer().second;

  XEvent e;
  inj.down(0.25, 0.5, 0, 1, 0);
  inj.up(0.25, 0.5, 0, 1, 0);
  ASSERT_TRUE(next_of(ButtonPress, &e));
  EXPECT_EQ(e.xbutton.button, 1u);
  EXPECT_EQ(e.xbutton.x, 200);
  EXPECT_EQ(e.xbutton.y, 300);
  ASSERT_TRUE(next_of(ButtonRelease, &e));
  EXPECT_EQ(e.xbutton.button, 1u);

  inj.down(0.5, 0.5, 2, 1, 0);
  inj.up(0.5, 0.5, 2, 1, 0);
  ASSERT_TRUE(next_of(ButtonPress, &e));
  EXPECT_EQ(e.xbutton.button, 3u);
  ASSERT_TRUE(next_of(ButtonRelease, &e));

  // Control held through the modifier flags during a click.
  inj.down(0.5, 0.5, 0, 1, 2);
  ASSERT_TRUE(next_of(ButtonPress, &e));
  EXPECT_TRUE(e.xbutton.state & ControlMask);
  inj.up(0.5, 0.5, 0, 1, 0);
  ASSERT_TRUE(next_of(ButtonRelease, &e));

  // Scrolling down by one notch and left by two.
  inj.scroll(0.5, 0.5, 0, 120);
  ASSERT_TRUE(next_of(ButtonPress, &e));
  EXPECT_EQ(e.xbutton.button, 5u);
  inj.scroll(0.5, 0.5, -250, 0);
  ASSERT_TRUE(next_of(ButtonPress, &e));
  EXPECT_EQ(e.xbutton.button, 6u);
  ASSERT_TRUE(next_of(ButtonPress, &e));
  EXPECT_EQ(e.xbutton.button, 6u);

  // "KeyA" (0) with Shift: a capital A, and Shift is let go again afterwards.
  inj.key(uint16_t{0}, true, 1);
  inj.key(uint16_t{0}, false, 1);
  ASSERT_TRUE(next_of(KeyPress, &e));
  EXPECT_TRUE(e.xkey.state & ShiftMask);
  char text[8] = {};
  KeySym sym = 0;
  XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
  EXPECT_EQ(sym, static_cast<KeySym>(XK_A));
  ASSERT_TRUE(next_of(KeyRelease, &e));
  inj.key(uint16_t{36}, true, 0);  // Return, without Shift
  ASSERT_TRUE(next_of(KeyPress, &e));
  EXPECT_FALSE(e.xkey.state & ShiftMask);
  EXPECT_EQ(XLookupKeysym(&e.xkey, 0), static_cast<KeySym>(XK_Return));
  inj.key(uint16_t{36}, false, 0);
  ASSERT_TRUE(next_of(KeyRelease, &e));

  // The second press of a double click that comes late still follows a press at once.
  inj.down(0.5, 0.5, 0, 1, 0);
  inj.up(0.5, 0.5, 0, 1, 0);
  std::this_thread::sleep_for(700ms);
  inj.down(0.5, 0.5, 0, 2, 0);
  inj.up(0.5, 0.5, 0, 2, 0);
  std::vector<Time> presses;
  while (presses.size() < 3 && next_of(ButtonPress, &e)) presses.push_back(e.xbutton.time);
  ASSERT_EQ(presses.size(), 3u);
  EXPECT_LT(presses[2] - presses[1], 100u);
}

TEST_F(X11Test, HeldInputDoesNotRepeatAndIsLetGoWhenTheInjectorGoes) {
  open_window(ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
  const KeyCode a = XKeysymToKeycode(display_, XK_a);
  auto repeats = [&](KeyCode code) {
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return (state.auto_repeats[code / 8] & (1 << (code % 8))) != 0;
  };
  auto global_repeat = [&] {
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return state.global_auto_repeat;
  };
  ASSERT_TRUE(repeats(a));
  const int global_before = global_repeat();
  {
    Injector inj(right_id());
    inj.key(uint16_t{0}, true, 0);  // KeyA, never released by the viewer
    inj.down(0.5, 0.5, 0, 1, 0);
    // Well past the server's repeat delay (660 ms) at 25 repeats a second.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(repeats(a));
  }
  int presses = 0, releases = 0, button_presses = 0, button_releases = 0;
  XEvent e;
  while (next_event(&e, 500ms)) {
    if (e.type == KeyPress && e.xkey.keycode == a) ++presses;
    if (e.type == KeyRelease && e.xkey.keycode == a) ++releases;
    if (e.type == ButtonPress) ++button_presses;
    if (e.type == ButtonRelease) ++button_releases;
  }
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(button_presses, 1);
  EXPECT_EQ(button_releases, 1);
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  EXPECT_FALSE(keys[a / 8] & (1 << (a % 8)));
  // The auto-repeat is as it was.
  EXPECT_TRUE(repeats(a));
  EXPECT_EQ(global_repeat(), global_before);
}

TEST_F(X11Test, AKeyLeftHeldByAKilledProcessIsRepairedAtTheNextStart) {
  const KeyCode a = XKeysymToKeycode(display_, XK_a);
  auto down = [&] {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    return (keys[a / 8] & (1 << (a % 8))) != 0;
  };
  auto repeats = [&] {
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return (state.auto_repeats[a / 8] & (1 << (a % 8))) != 0;
  };
  ASSERT_TRUE(repeats());
  ASSERT_FALSE(down());
  // The server is left as it was found, also when the test fails.
  struct Restore {
    Display* display;
    KeyCode code;
    ~Restore() {
      XTestFakeKeyEvent(display, code, False, CurrentTime);
      XKeyboardControl control{};
      control.key = code;
      control.auto_repeat_mode = AutoRepeatModeOn;
      XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
      XSync(display, False);
    }
  } restore{display_, a};

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(NIVRA_HOLD_KEY, NIVRA_HOLD_KEY, static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool held = wait_for([&] { return down() && !repeats(); }, 10s);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(held) << "the child did not hold the key";
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(down() && !repeats()) << "the crash left nothing behind";

  // A new start finds the key as the crash left it and repairs it.
  platform::use_event_poster_for_testing(platform::x11::make_event_poster());
  {
    Injector inj(right_id());
    EXPECT_TRUE(wait_for([&] { return !down() && repeats(); }))
        << "down " << down() << ", repeats " << repeats();
    // What it records as the key's own repeat is now the real one.
    inj.key(uint16_t{0}, true, 0);
    EXPECT_TRUE(wait_for([&] { return down() && !repeats(); }));
    inj.key(uint16_t{0}, false, 0);
    EXPECT_TRUE(wait_for([&] { return !down() && repeats(); }));
  }
  platform::use_event_poster_for_testing(nullptr);
}

TEST_F(X11Test, KeysFollowTheirPositionOnTheLocalLayout) {
  const std::string set_layout = "setxkbmap -display " + server_->display() + " ";
  ASSERT_EQ(std::system((set_layout + "de").c_str()), 0);
  struct Restore {
    std::string command;
    ~Restore() { [[maybe_unused]] int rc = std::system(command.c_str()); }
  } restore{set_layout + "us"};
  // A fresh connection reads the new keymap.
  XCloseDisplay(display_);
  display_ = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(display_, nullptr);
  open_window(KeyPressMask | KeyReleaseMask);
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);

  struct Case {
    const char* name;
    std::optional<uint16_t> held;  // a key held around it
    uint16_t code;
    uint8_t m;
    KeySym typed;
  };
  const Case cases[] = {
      {"KeyZ", std::nullopt, 6, 0, XK_y},
      {"KeyY", std::nullopt, 16, 0, XK_z},
      {"Minus", std::nullopt, 27, 0, XK_ssharp},
      {"Semicolon", std::nullopt, 41, 0, XK_odiaeresis},
      {"Shift+Digit7", std::nullopt, 26, 1, XK_slash},
      {"AltRight+Digit8", uint16_t{61}, 28, 0, XK_bracketleft},
      {"AltRight+KeyQ", uint16_t{61}, 12, 0, XK_at},
      // A browser reports AltGr with the Option bit: it is the third level, not Alt.
      {"Option+AltRight+Digit8", uint16_t{61}, 28, 4, XK_bracketleft},
      {"Option+AltRight+KeyQ", uint16_t{61}, 12, 4, XK_at},
  };
  Injector inj(right_id());
  for (const auto& c : cases) {
    if (c.held) inj.key(*c.held, true, c.m);
    inj.key(c.code, true, c.m);
    inj.key(c.code, false, c.m);
    if (c.held) inj.key(*c.held, false, c.m);
    XEvent e;
    ASSERT_TRUE(next_of(KeyPress, &e)) << c.name;
    char text[8] = {};
    KeySym sym = 0;
    XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
    EXPECT_EQ(sym, c.typed) << c.name << ": " << XKeysymToString(sym);
    EXPECT_FALSE(e.xkey.state & Mod1Mask) << c.name << ": Alt is held with it";
    ASSERT_TRUE(next_of(KeyRelease, &e)) << c.name;
  }
}

TEST_F(X11Test, EveryKeyOfTheTableHasAnXKey) {
  std::string missing;
  for (const auto& entry : remote_proto::mac_keycode_table()) {
    auto sym = platform::keysym_for(entry.code);
    ASSERT_TRUE(sym.has_value()) << entry.name;
    if (XKeysymToKeycode(display_, *sym) == 0) missing += std::string(entry.name) + " ";
  }
  // The server's default keyboard has no F13 to F15; everything else must be there.
  EXPECT_TRUE(missing.empty() || missing == "F13 F14 F15 ") << missing;
}

// An environment variable set for one scope and put back as it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(X11Test, AWaylandSessionIsToldApart) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland", nullptr, true}, {nullptr, "wayland-0", true}, {"x11", "wayland-1", true},
      {"x11", nullptr, false},    {"x11", "", false},
  };
  for (const auto& c : cases) {
    ScopedEnv type("XDG_SESSION_TYPE", c.session_type);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
    const std::string name = std::string(c.session_type ? c.session_type : "-") + " " +
                             (c.wayland_display ? c.wayland_display : "-");
    auto missing = platform::screen_capture_missing();
    auto list = capture::displays();
    if (!c.wayland) {
      EXPECT_EQ(missing, std::nullopt) << name;
      EXPECT_TRUE(list.ok()) << name;
      continue;
    }
    ASSERT_TRUE(missing.has_value()) << name;
    EXPECT_NE(missing->text.find("Wayland"), std::string::npos) << *missing;
    ASSERT_FALSE(list.ok()) << name;
    EXPECT_EQ(list.error(),
              "the screen of this desktop cannot be captured (" + missing->text +
                  "). Allow Nivra Remote to share the screen when the desktop asks, then start "
                  "again.");
  }
}

// A server without shared memory: the screen is read with plain requests, slower but whole.
TEST(X11WithoutSharedMemory, TheScreenIsStillCaptured) {
  platform::xserver::Xvfb server(320, 240, {}, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.error().empty()) << server.error();
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  int opcode = 0, event = 0, error = 0;
  ASSERT_FALSE(XQueryExtension(d, "MIT-SHM", &opcode, &event, &error));
  Window root = DefaultRootWindow(d);
  XWarpPointer(d, 0, root, 0, 0, 0, 0, 319, 239);
  XSetWindowBackground(d, root, WhitePixel(d, DefaultScreen(d)));
  XClearWindow(d, root);
  XSync(d, False);

  EXPECT_EQ(platform::screen_capture_missing(), std::nullopt);
  // The luma at the middle of the left and the right half of the latest frame.
  struct Seen {
    std::mutex mutex;
    int left = -1, right = -1;
  };
  auto seen = std::make_shared<Seen>();
  auto cap = capture::start(std::nullopt, 1920, 1080, 30,
                            [seen](platform::PixelBufferRef p, const platform::MediaTime&) {
                              const uint8_t* row = p->plane(0) + std::size_t{120} * p->stride(0);
                              std::lock_guard lock(seen->mutex);
                              seen->left = row[80];
                              seen->right = row[240];
                            });
  ASSERT_TRUE(cap.ok()) << cap.error();
  EXPECT_EQ(cap->width, 320u);
  auto luma = [&] {
    std::lock_guard lock(seen->mutex);
    return std::pair{seen->left, seen->right};
  };
  EXPECT_TRUE(wait_for([&] { return luma().first > 200 && luma().second > 200; }))
      << luma().first << " " << luma().second;
  // A later change is read too.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
  Window black = XCreateWindow(d, root, 0, 0, 160, 240, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, black);
  XSync(d, False);
  EXPECT_TRUE(wait_for([&] { return luma().first < 40 && luma().second > 200; }))
      << luma().first << " " << luma().second;
  { capture::Capture gone = std::move(cap).value(); }
  XCloseDisplay(d);
}

// A screen change made the way a settings program makes it, without the probe of the outputs
// that would drop the monitors set by hand. The outputs are switched off first: the screen
// cannot be smaller than what they show.
void shrink_screen(Display* d, int w, int h) {
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  ASSERT_NE(res, nullptr);
  for (int i = 0; i < res->ncrtc; ++i) {
    XRRSetCrtcConfig(d, res, res->crtcs[i], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
  }
  XRRFreeScreenResources(res);
  XRRSetScreenSize(d, DefaultRootWindow(d), w, h, w / 4, h / 4);
  XSync(d, False);
}

TEST(X11MonitorChanges, EndTheCaptureOfTheMonitorThatChanged) {
  struct Case {
    const char* name;
    std::function<void(Display*)> change;
    capture::Ended ended;
    uint64_t width_after;  // of a new capture; 0: it cannot start
  };
  using platform::xserver::set_monitor;
  const Case cases[] = {
      {"moved",
       [](Display* d) {
         set_monitor(DisplayString(d), {"right", 600, 0, 800, 600});
       },
       capture::Ended::display_changed, 800},
      {"resized",
       [](Display* d) {
         set_monitor(DisplayString(d), {"right", 640, 0, 700, 500});
       },
       capture::Ended::display_changed, 700},
      {"removed",
       [](Display* d) {
         set_monitor(DisplayString(d), {"right", 0, 0, 0, 0});
       },
       capture::Ended::display_gone, 0},
      {"screen shrunk under it", [](Display* d) { shrink_screen(d, 1000, 600); },
       capture::Ended::display_changed, 800},
  };
  for (const auto& c : cases) {
    platform::xserver::Xvfb server(1440, 600,
                                   {{"left", 0, 0, 640, 480}, {"right", 640, 0, 800, 600}});
    ASSERT_TRUE(server.error().empty()) << server.error();
    const uint32_t right = server.monitor_ids().at(1);
    Display* d = XOpenDisplay(server.display().c_str());
    ASSERT_NE(d, nullptr);
    auto frames = std::make_shared<std::atomic<int>>(0);
    auto cap = capture::start(
        right, 1920, 1080, 30,
        [frames](platform::PixelBufferRef, const platform::MediaTime&) { ++*frames; });
    ASSERT_TRUE(cap.ok()) << c.name << ": " << cap.error();
    ASSERT_TRUE(wait_for([&] { return frames->load() >= 1; })) << c.name;
    EXPECT_EQ(cap->ended(), capture::Ended::no) << c.name;
    c.change(d);
    EXPECT_TRUE(wait_for([&] { return cap->ended() == c.ended; })) << c.name;
    // A new capture takes the new geometry.
    auto again = capture::start(right, 1920, 1080, 30,
                                [](platform::PixelBufferRef, const platform::MediaTime&) {});
    if (c.width_after == 0) {
      ASSERT_FALSE(again.ok()) << c.name;
      EXPECT_EQ(again.error(), "that display is not there any more") << c.name;
    } else {
      ASSERT_TRUE(again.ok()) << c.name << ": " << again.error();
      EXPECT_EQ(again->width, c.width_after) << c.name;
      EXPECT_EQ(again->ended(), capture::Ended::no) << c.name;
    }
    XCloseDisplay(d);
  }
}

// A display at which no X server answers now, from the top of the range down.
std::string unused_display() {
  for (int n = 65000; n > 64000; --n) {
    std::string name = ":";
    name += std::to_string(n);
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) return name;
    XCloseDisplay(d);
  }
  return {};
}

TEST(X11NoServer, TheQueryFailureIsThePermissionSentence) {
  const std::string none = unused_display();
  ASSERT_FALSE(none.empty());
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  setenv("DISPLAY", none.c_str(), 1);
  auto list = capture::displays();
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "the screen cannot be captured (the X display " + none +
                              " could not be opened). Start Nivra Remote in a desktop session "
                              "on Xorg, then try again.");
}

}  // namespace
}  // namespace nivra::screen

// wlr-screencopy capture against a headless sway whose background swaybg paints in one colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/permissions.h"
#include "platform/wayland/wayland.h"
#include "platform/wlserver/sway.h"

namespace nivra::platform::wayland {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOutW = 320, kOutH = 180;

// A colour as NV12 values.
struct Yuv {
  int y = 0, u = 0, v = 0;
};
// The colours a quarter down, in the middle and three quarters down a picture's middle column.
struct Shot {
  Yuv top, mid, bottom;
};

Yuv at(const PixelBuffer& p, std::size_t x, std::size_t y) {
  const std::size_t uv = (y / 2) * kOutW + (x & ~std::size_t{1});
  return Yuv{p.plane(0)[y * kOutW + x], p.plane(1)[uv], p.plane(1)[uv + 1]};
}

class Collector final : public StreamOutput {
 public:
  void stream_did_output(const SampleBuffer& sample, int64_t type) override {
    if (type != kOutputScreen || !sample.image) return;
    const PixelBuffer& p = *sample.image;
    const std::size_t cx = kOutW / 2;
    Shot c{at(p, cx, kOutH / 4), at(p, cx, kOutH / 2), at(p, cx, kOutH * 3 / 4)};
    std::lock_guard lock(mutex_);
    times_.push_back(sample.presentation_time);
    frames_.push_back(c);
    changed_.notify_all();
  }
  void stream_did_stop(StreamEnd) override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // The shortest time between two frames, in seconds.
  double shortest_gap() {
    std::lock_guard lock(mutex_);
    double gap = 1e9;
    for (std::size_t i = 1; i < times_.size(); ++i) {
      gap = std::min(
          gap, (times_[i].value - times_[i - 1].value) / static_cast<double>(times_[i].timescale));
    }
    return gap;
  }
  bool wait_stopped() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return stopped_; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Waits for a frame after the first `after` whose middle satisfies `match`.
  template <class F>
  bool wait_for(std::size_t after, F match, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = after; i < frames_.size(); ++i) {
        if (match(frames_[i])) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shot> frames_;
  std::vector<MediaTime> times_;
  bool stopped_ = false;
};

bool red(const Yuv& c) { return c.v > 200 && c.u < 128; }
bool blue(const Yuv& c) { return c.u > 200 && c.v < 160; }
bool red_middle(const Shot& s) { return red(s.mid); }
bool blue_middle(const Shot& s) { return blue(s.mid); }

class CaptureTest : public ::testing::Test {
 protected:
  // Windows are stacked top to bottom, so that two of them show whether the picture is upright.
  static void SetUpTestSuite() {
    wlserver::SwayOptions options;
    options.config = {"default_orientation vertical", "default_border none"};
    sway_ = new wlserver::Sway(options);
  }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sway_->error().empty()) << sway_->error(); }

  static void paint(const std::string& colour) {
    ASSERT_TRUE(sway_->swaymsg({"output", "*", "bg", colour, "solid_color"}));
  }

  // A stream of the whole output at kOutW x kOutH.
  static std::unique_ptr<CaptureStream> start(std::shared_ptr<Collector> collector,
                                              std::shared_ptr<const std::atomic<bool>> repeat,
                                              MediaTime interval = MediaTime::make(1, 30)) {
    ShareableDisplay display{display_id_for(wlserver::Sway::output_name()), 1920, 1080};
    StreamConfiguration config;
    config.width = kOutW;
    config.height = kOutH;
    config.minimum_frame_interval = interval;
    config.shows_cursor = true;
    config.repeat_when = std::move(repeat);
    auto stream = make_screen_capture()->make_stream(ContentFilter{display, {}}, config);
    static auto queue = std::make_shared<SerialQueue>("capture-test");
    EXPECT_EQ(stream->add_stream_output(collector, kOutputScreen, queue), std::nullopt);
    std::promise<std::optional<Error>> started;
    stream->start_capture([&](std::optional<Error> e) { started.set_value(e); });
    auto fut = started.get_future();
    if (fut.wait_for(20s) != std::future_status::ready) return nullptr;
    if (auto error = fut.get()) {
      ADD_FAILURE() << *error;
      return nullptr;
    }
    return stream;
  }

  static std::optional<ShareableContent> content(std::string* error) {
    auto platform = make_screen_capture();
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    std::optional<ShareableContent> got;
    platform->get_shareable_content([&](auto c, auto e) {
      std::lock_guard lock(mutex);
      got = std::move(c);
      if (e) *error = e->text;
      answered = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 20s, [&] { return answered; });
    return got;
  }

  static wlserver::Sway* sway_;
};
wlserver::Sway* CaptureTest::sway_ = nullptr;

TEST_F(CaptureTest, DisplayListShowsTheOutputAndCaptureIsAllowed) {
  std::string error;
  auto got = content(&error);
  ASSERT_TRUE(got) << error;
  ASSERT_EQ(got->displays.size(), 1u);
  EXPECT_EQ(got->displays[0].display_id, display_id_for(wlserver::Sway::output_name()));
  EXPECT_EQ(got->displays[0].width, 1920);
  EXPECT_EQ(got->displays[0].height, 1080);
  EXPECT_EQ(screencopy_missing(), std::nullopt);
  EXPECT_EQ(screen_capture_missing(), std::nullopt);
}

TEST_F(CaptureTest, FollowsChangesSendsNothingWhenStillAndRepeatsOnRequest) {
  paint("#ff0000");
  auto repeat = std::make_shared<std::atomic<bool>>(false);
  auto collector = std::make_shared<Collector>();
  auto stream = start(collector, repeat);
  ASSERT_TRUE(stream);

  // The first frame comes at once; swaybg may still be drawing, so wait for red.
  ASSERT_TRUE(collector->wait_for(0, red_middle)) << "no red frame";
  paint("#0000ff");
  ASSERT_TRUE(collector->wait_for(0, blue_middle)) << "the change did not arrive";

  // Once the screen is still, nothing more comes.
  std::size_t seen = collector->count();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(250ms);
    const std::size_t now = collector->count();
    if (now == seen && i >= 4) break;
    seen = now;
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(collector->count(), seen) << "a still screen sent frames";

  // A key frame asked for on the still screen repeats the last picture.
  repeat->store(true);
  EXPECT_TRUE(collector->wait_for(seen, blue_middle)) << "no frame for the repeat request";
  repeat->store(false);

  stream->stop_capture();
  stream.reset();
}

// Quick changes on a stream capped at two frames a second come out at least half a second apart,
// the last one included.
TEST_F(CaptureTest, KeepsTheFrameRateCap) {
  paint("#ff0000");
  auto collector = std::make_shared<Collector>();
  auto stream = start(collector, nullptr, MediaTime::make(1, 2));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(collector->wait_for(0, red_middle));
  for (const char* colour : {"#00ff00", "#ff0000", "#00ff00", "#0000ff"}) {
    paint(colour);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(collector->wait_for(0, blue_middle)) << "the last change did not arrive";
  EXPECT_GE(collector->shortest_gap(), 0.45);
  stream->stop_capture();
}

// Two client windows, red above blue: the picture is upright and scaled whole.
TEST_F(CaptureTest, ShowsClientWindowsUpright) {
  paint("#00ff00");
  wlserver::Program upper({"foot", "--app-id", "upper", "-o", "colors.background=ff0000"});
  // The second window comes below the first only once the first is there.
  bool mapped = false;
  for (int i = 0; i < 200 && !mapped; ++i) {
    auto tree = sway_->swaymsg({"-t", "get_tree"});
    mapped = tree && tree->find("\"upper\"") != std::string::npos;
    if (!mapped) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(mapped) << "the first window did not open";
  wlserver::Program lower({"foot", "-o", "colors.background=0000ff"});
  auto collector = std::make_shared<Collector>();
  auto stream = start(collector, nullptr);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(collector->wait_for(0, [](const Shot& s) { return red(s.top) && blue(s.bottom); }))
      << "the windows were not seen red above blue";
  stream->stop_capture();
}

// A new size for the output ends the stream: a new one is made for the new geometry.
TEST_F(CaptureTest, EndsWhenTheOutputChangesSize) {
  auto collector = std::make_shared<Collector>();
  auto stream = start(collector, nullptr);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(collector->wait_for(0, [](const Shot&) { return true; }));
  ASSERT_TRUE(sway_->swaymsg({"output", "*", "resolution", "1280x720"}));
  EXPECT_TRUE(collector->wait_stopped()) << "the stream went on after the size changed";
  stream->stop_capture();
  ASSERT_TRUE(sway_->swaymsg({"output", "*", "resolution", "1920x1080"}));
}

}  // namespace
}  // namespace nivra::platform::wayland

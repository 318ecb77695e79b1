// Output sizes, Annex B framing, time conversion, the capture's and the encoder's failure
// texts on the platform doubles, the stream's order of start, the injector's event tables
// and the power assertion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "platform/fake/fakes.h"
#include "platform/testing/backends.h"
#include "screen/capture.h"
#include "screen/encoder.h"
#include "screen/h264.h"
#include "screen/input.h"
#include "screen/power.h"
#include "screen/stream.h"
#include "screen/testing/capture_limit.h"

namespace nivra::screen {
namespace {

using namespace std::chrono_literals;
using platform::MediaTime;
using platform::fake::Answer;
using platform::fake::FakeCompression;
using platform::fake::FakeScreenCapture;

constexpr const char* kPermissionTail =
    "). Start Nivra Remote in a desktop session on Xorg, then try again.";

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// ---- output size ----

TEST(OutputSize, FollowsTheScaleRule) {
  struct Case {
    double w, h;
    uint64_t mw, mh, ow, oh;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {2560, 1440, 1920, 1080, 1920, 1080},
      {2560, 1600, 1920, 1080, 1728, 1080},
      {1710, 1107, 1920, 1080, 1668, 1080},
      {1512, 982, 1920, 1080, 1512, 982},  // never enlarged
      {3, 3, 1920, 1080, 2, 2},
      {1, 1, 1920, 1080, 2, 2},
      {1921, 1081, 4000, 4000, 1920, 1080},  // odd sides lose their lowest bit
      {0, 0, 1920, 1080, 2, 2},              // 0 x inf is NaN: becomes 0, then 2
      {nan, 1000, 1920, 1080, 2, 1000},      // the NaN operand of the minimum is ignored
      {1920, 1080, 0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    auto [w, h] = capture::output_size(c.w, c.h, c.mw, c.mh);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h;
  }
}

// ---- H.264 framing ----

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(H264, AvccUnitsStopsWithoutError) {
  struct Case {
    std::vector<uint8_t> data;
    std::size_t n;
    std::vector<std::vector<uint8_t>> units;
  };
  const Case cases[] = {
      {bytes({0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41}), 4, {bytes({0x65, 1}), bytes({0x41})}},
      {bytes({0, 0, 0, 2, 0x65, 1, 0, 0, 0, 0, 0x41}), 4, {bytes({0x65, 1})}},  // second prefix 0
      {bytes({0, 0, 0, 2, 0x65, 1, 0, 0, 0, 5, 0x41}), 4, {bytes({0x65, 1})}},  // runs past the end
      {bytes({0, 0, 0, 2, 0x65, 1, 0, 0}), 4, {bytes({0x65, 1})}},  // prefix does not fit
      {bytes({0, 0, 0, 2, 0x65, 1}), 0, {}},                        // n = 0
      {bytes({2, 0x65, 1, 1, 0x41}), 1, {bytes({0x65, 1}), bytes({0x41})}},
      {bytes({0, 2, 0x65, 1}), 2, {bytes({0x65, 1})}},
      // A 9-byte prefix holding 2^64 + 1: far past the end, not a unit of 1 byte.
      {bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0x41, 0x41}), 9, {}},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}), 9, {bytes({0x41})}},
      {{}, 4, {}},
  };
  for (const auto& c : cases) {
    auto units = h264::avcc_units(c.data, c.n);
    ASSERT_EQ(units.size(), c.units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(std::vector<uint8_t>(units[i].begin(), units[i].end()), c.units[i]);
    }
  }
}

TEST(H264, KeyFramesCarryTheParameterSetsFirst) {
  const auto sps = bytes({0x67, 0x4d});
  const auto pps = bytes({0x68, 0xee});
  const std::vector<std::span<const uint8_t>> sets{sps, pps};

  auto [key, is_key] = h264::to_annexb(bytes({0, 0, 0, 2, 0x65, 0xAA}), 4, sets);
  EXPECT_TRUE(is_key);
  EXPECT_EQ(key, bytes({0, 0, 0, 1, 0x67, 0x4d, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, 0xAA}));

  auto [delta, delta_key] = h264::to_annexb(bytes({0, 0, 0, 2, 0x41, 0xBB}), 4, sets);
  EXPECT_FALSE(delta_key);
  EXPECT_EQ(delta, bytes({0, 0, 0, 1, 0x41, 0xBB}));

  // An SEI before the IDR slice: still a key frame, the units keep their order.
  auto [sei, sei_key] = h264::to_annexb(bytes({0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x25}), 4, sets);
  EXPECT_TRUE(sei_key);
  EXPECT_EQ(sei, bytes({0,    0, 0, 1, 0x67, 0x4d, 0, 0, 0, 1, 0x68,
                        0xee, 0, 0, 0, 1,    0x06, 0, 0, 0, 1, 0x25}));

  auto [none, none_key] = h264::to_annexb(bytes({0, 0, 0, 2, 0x65, 0xAA}), 0, sets);
  EXPECT_FALSE(none_key);
  EXPECT_TRUE(none.empty());
}

// ---- time conversion ----

TEST(Encoder, PresentationTimeInMicroseconds) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    MediaTime t;
    int64_t us;
  };
  const Case cases[] = {
      {{600, 600, 1}, 1'000'000}, {{600, 0, 1}, 0},
      {{600, -5, 1}, 0},          {{1, 3, 0}, 333'333},  // flags are not looked at; truncated
      {{-1, 3, 1}, -333'333},                            // toward zero
      {{max, 1, 1}, max},                                // saturates instead of overflowing
      {{min, 1, 1}, min},         {{max, 1'000'000'000, 1}, max / 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoder::pts_us(c.t), c.us) << c.t.value << "/" << c.t.timescale;
}

// ---- capture on the double ----

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeScreenCapture>();
    fake_->content = platform::ShareableContent{{{7, 1920, 1080}, {9, 2560, 1600}}};
    platform::use_screen_capture_for_testing(fake_);
  }
  void TearDown() override { platform::use_screen_capture_for_testing(nullptr); }

  // A frame callback that counts its calls and shows when it is destroyed.
  capture::FrameCallback counting(std::weak_ptr<int>& alive,
                                  std::shared_ptr<std::atomic<int>> calls) {
    auto token = std::make_shared<int>(0);
    alive = token;
    return [token, calls](platform::PixelBufferRef, const MediaTime&) { ++*calls; };
  }

  std::shared_ptr<FakeScreenCapture> fake_;
  capture::testing::ScopedAnswerLimit limit_{300ms};
};

TEST_F(CaptureTest, DisplaysInTheContentsOrder) {
  auto list = capture::displays();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (std::vector<capture::Display>{{7, 1920, 1080}, {9, 2560, 1600}}));
}

TEST_F(CaptureTest, StartsTheChosenDisplayWithItsConfiguration) {
  struct Case {
    std::optional<uint32_t> id;
    uint32_t fps;
    uint32_t display;
    uint64_t w, h;
    int32_t timescale;
  };
  const Case cases[] = {
      {std::nullopt, 30, 7, 1920, 1080, 30},  // no id: the first display
      {9u, 30, 9, 1728, 1080, 30},
      {9u, 0, 9, 1728, 1080, 1},  // a frame rate of 0 counts as 1
  };
  for (const auto& c : cases) {
    std::weak_ptr<int> alive;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto cap = capture::start(c.id, 1920, 1080, c.fps, counting(alive, calls));
    ASSERT_TRUE(cap.ok()) << cap.error();
    EXPECT_EQ(cap->width, c.w);
    EXPECT_EQ(cap->height, c.h);
    auto record = fake_->streams().back();
    EXPECT_EQ(record->filter.display.display_id, c.display);
    EXPECT_TRUE(record->filter.excluded_windows.empty());
    EXPECT_EQ(record->config.width, c.w);
    EXPECT_EQ(record->config.height, c.h);
    EXPECT_EQ(record->config.minimum_frame_interval.value, 1);
    EXPECT_EQ(record->config.minimum_frame_interval.timescale, c.timescale);
    EXPECT_EQ(record->config.pixel_format, platform::kPixelFormat420v);
    EXPECT_TRUE(record->config.shows_cursor);
    EXPECT_EQ(record->config.queue_depth, 5);

    // Screen frames reach the callback; audio and samples without a picture do not.
    auto picture = std::make_shared<platform::PixelBuffer>(2, 2);
    EXPECT_TRUE(record->deliver({picture, MediaTime::make(1, 30)}));
    EXPECT_TRUE(record->deliver({picture, MediaTime::make(2, 30)}, platform::kOutputAudio));
    EXPECT_TRUE(record->deliver({nullptr, MediaTime::make(3, 30)}));
    EXPECT_TRUE(eventually([&] { return calls->load() >= 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls->load(), 1);
  }
}

TEST_F(CaptureTest, FailuresGiveTheirTextsAndDestroyTheCallback) {
  struct Case {
    std::function<void(FakeScreenCapture&)> setup;
    std::optional<uint32_t> id;
    std::string text;
  };
  // A handler dropped unanswered ends the wait at once: under a long limit those rows must
  // still come back quickly, while an answer that never comes runs to the limit.
  const std::string permission = "the screen cannot be captured (";
  const Case cases[] = {
      {[](auto& f) { f.content_answer = Answer::Silent; },
       {},
       "the X server did not answer the screen request"},
      {[](auto& f) { f.content_answer = Answer::Drop; },
       {},
       "the X server did not answer the screen request"},
      {[](auto& f) {
         f.content.reset();
         f.content_error = "denied";
       },
       {},
       permission + "denied" + kPermissionTail},
      {[](auto& f) { f.content.reset(); }, {}, permission + "no screen content" + kPermissionTail},
      {[](auto&) {}, 8u, "that display is not there any more"},
      {[](auto& f) { f.content = platform::ShareableContent{}; },
       {},
       "that display is not there any more"},
      {[](auto& f) { f.add_output_error = "busy"; }, {}, "capture could not be set up: busy"},
      {[](auto& f) { f.start_answer = Answer::Silent; }, {}, "the capture did not start"},
      {[](auto& f) { f.start_answer = Answer::Drop; }, {}, "the capture did not start"},
      {[](auto& f) { f.start_error = "The user declined"; }, {}, "The user declined"},
  };
  for (const auto& c : cases) {
    fake_ = std::make_shared<FakeScreenCapture>();
    fake_->content = platform::ShareableContent{{{7, 1920, 1080}}};
    c.setup(*fake_);
    const bool silent =
        fake_->content_answer == Answer::Silent || fake_->start_answer == Answer::Silent;
    capture::testing::ScopedAnswerLimit limit(silent ? 300ms : 30s);
    platform::use_screen_capture_for_testing(fake_);
    std::weak_ptr<int> alive;
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto began = std::chrono::steady_clock::now();
    auto cap = capture::start(c.id, 1920, 1080, 30, counting(alive, calls));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(cap.ok());
    EXPECT_EQ(cap.error(), c.text);
    if (silent) {
      EXPECT_GE(took, 300ms) << c.text;
    } else {
      EXPECT_LT(took, 5s) << c.text << ": waited for an answer that could no longer come";
    }
    EXPECT_TRUE(alive.expired()) << c.text;
    for (const auto& record : fake_->streams()) {
      EXPECT_TRUE(record->destroyed);
      EXPECT_FALSE(record->stopped) << "no stop request on a failed start";
    }
  }
  // displays() passes the same errors through.
  fake_ = std::make_shared<FakeScreenCapture>();
  fake_->content.reset();
  fake_->content_error = "denied";
  platform::use_screen_capture_for_testing(fake_);
  auto list = capture::displays();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), permission + "denied" + kPermissionTail);
}

// A desktop that shows the person its own dialog when the capture starts gives them its
// allowance on top of the usual wait; without one, a late start answer is too late.
TEST_F(CaptureTest, ADesktopDialogGetsItsAllowanceOnTopOfTheWait) {
  capture::testing::ScopedAnswerLimit limit(200ms);
  for (const bool allowance : {true, false}) {
    fake_ = std::make_shared<FakeScreenCapture>();
    fake_->content = platform::ShareableContent{{{7, 1920, 1080}}};
    fake_->start_delay = 800ms;
    if (allowance) fake_->dialog_allowance = 20s;
    platform::use_screen_capture_for_testing(fake_);
    auto cap = capture::start(std::nullopt, 1920, 1080, 30, [](auto&&...) {});
    if (allowance) {
      EXPECT_TRUE(cap.ok()) << cap.error();
    } else {
      ASSERT_FALSE(cap.ok());
      EXPECT_EQ(cap.error(), "the capture did not start");
    }
  }
}

// ---- encoder on the double ----

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeCompression>();
    platform::use_video_compression_for_testing(fake_);
  }
  void TearDown() override { platform::use_video_compression_for_testing(nullptr); }
  std::shared_ptr<FakeCompression> fake_;
};

TEST_F(EncoderTest, SetsItsPropertiesInOrder) {
  auto enc = Encoder::create(640, 360, 30, 2'500'000, [](EncodedFrame) {});
  ASSERT_TRUE(enc.ok()) << enc.error();
  auto record = fake_->sessions().back();
  using P = platform::CompressionProperty;
  const std::vector<std::pair<P, platform::PropertyValue>> expected{
      {P::RealTime, true},
      {P::AllowFrameReordering, false},
      {P::ProfileLevel, platform::ProfileLevel::H264MainAutoLevel},
      {P::AverageBitRate, int32_t{2'500'000}},
      {P::ExpectedFrameRate, int32_t{30}},
      {P::MaxKeyFrameInterval, int32_t{60}},
  };
  EXPECT_EQ(record->properties, expected);
  EXPECT_EQ(record->prepared, 1);

  ASSERT_TRUE(enc->set_bitrate(800'000).ok());
  EXPECT_EQ(record->properties.back(),
            (std::pair<P, platform::PropertyValue>{P::AverageBitRate, int32_t{800'000}}));
}

TEST_F(EncoderTest, FailureTexts) {
  fake_->create_status = -12915;
  auto no_session = Encoder::create(640, 360, 30, 1, [](EncodedFrame) {});
  ASSERT_FALSE(no_session.ok());
  EXPECT_EQ(no_session.error(), "the hardware video encoder could not start (error -12915)");

  fake_->create_status = 0;
  fake_->refuse = platform::CompressionProperty::ExpectedFrameRate;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  auto refused = Encoder::create(640, 360, 30, 1, [token](EncodedFrame) {});
  token.reset();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "VideoToolbox refused a setting (error -12900)");
  EXPECT_TRUE(fake_->sessions().back()->invalidated);
  EXPECT_TRUE(fake_->sessions().back()->destroyed);
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(fake_->sessions().back()->properties.size(), 4u);  // stopped at the first refusal

  fake_->refuse = platform::CompressionProperty::AverageBitRate;
  fake_->refuse_status = -12902;
  auto bitrate = Encoder::create(640, 360, 30, 1, [](EncodedFrame) {});
  ASSERT_FALSE(bitrate.ok());
  EXPECT_EQ(bitrate.error(), "VideoToolbox refused a setting (error -12902)");

  fake_->refuse.reset();
  fake_->encode_status = -12911;
  auto enc = Encoder::create(640, 360, 30, 1, [](EncodedFrame) {});
  ASSERT_TRUE(enc.ok());
  auto r =
      enc->encode(std::make_shared<platform::PixelBuffer>(640, 360), MediaTime::make(1, 30), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "a frame could not be encoded (error -12911)");
}

TEST_F(EncoderTest, DeliversPendingFramesBeforeItGoes) {
  std::mutex mutex;
  std::vector<EncodedFrame> frames;
  auto count = [&] {
    std::lock_guard lock(mutex);
    return frames.size();
  };
  {
    auto enc = Encoder::create(64, 64, 30, 1, [&](EncodedFrame f) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    });
    ASSERT_TRUE(enc.ok());
    auto picture = std::make_shared<platform::PixelBuffer>(64, 64);
    for (int i = 0; i < 20; ++i) {
      // One at a time, as a capture paced by the frame rate hands them: none is dropped.
      ASSERT_TRUE(enc->encode(picture, MediaTime::make(i * 20, 600), i == 5).ok());
      if (i < 19) {
        ASSERT_TRUE(eventually([&] { return count() == static_cast<std::size_t>(i + 1); }));
      }
    }
    EXPECT_EQ(enc->dropped(), 0u);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(frames.size(), 20u);  // the last one came out before the encoder went
  EXPECT_TRUE(frames[0].is_keyframe);
  EXPECT_TRUE(frames[5].is_keyframe);
  EXPECT_FALSE(frames[6].is_keyframe);
  EXPECT_EQ(frames[3].pts_us, 100'000);
  EXPECT_EQ(std::vector<uint8_t>(frames[5].annexb.begin(), frames[5].annexb.begin() + 5),
            bytes({0, 0, 0, 1, 0x67}));
  EXPECT_EQ(frames[6].annexb, bytes({0, 0, 0, 1, 0x41, 0x88, 0x84}));
  auto record = fake_->sessions().back();
  EXPECT_EQ(record->completed, 1);
  EXPECT_TRUE(record->invalidated);
}

// A compressor that finishes a frame only when the test says so: how many frames it holds at
// once, and which ones it was given.
class HeldCompression final : public platform::VideoCompression {
 public:
  struct Given {
    int64_t pts;
    bool forced;
  };
  std::mutex mutex;
  std::vector<Given> given;  // the frames taken, not those refused
  std::size_t held = 0, most_held = 0;
  int refuse = 0;  // how many of the next frames are refused as they are handed over

  // Finishes the oldest frame held, on the calling thread; with a status other than
  // kStatusOk, the frame fails and no sample comes out.
  void finish_one(platform::Status status = platform::kStatusOk) {
    platform::CompressionOutputCallback callback;
    void* context;
    platform::EncodedSample sample;
    {
      std::lock_guard lock(mutex);
      if (held == 0) return;
      --held;
      callback = callback_;
      context = context_;
      sample.presentation_time = MediaTime::make(given[given.size() - held - 1].pts, 30);
    }
    sample.data = {0, 0, 0, 1, 0x41};
    callback(context, nullptr, status, 0, status == platform::kStatusOk ? &sample : nullptr);
  }

  Result<std::unique_ptr<platform::CompressionSession>, platform::Error> create_session(
      int32_t, int32_t, uint32_t, platform::CompressionOutputCallback callback,
      void* context) override {
    callback_ = callback;
    context_ = context;
    return std::unique_ptr<platform::CompressionSession>(std::make_unique<Session>(*this));
  }

 private:
  class Session final : public platform::CompressionSession {
   public:
    explicit Session(HeldCompression& owner) : owner_(owner) {}
    Result<Unit, platform::Error> set_property(platform::CompressionProperty,
                                               const platform::PropertyValue&) override {
      return Unit{};
    }
    Result<Unit, platform::Error> prepare_to_encode_frames() override { return Unit{}; }
    Result<Unit, platform::Error> encode_frame(platform::PixelBufferRef, MediaTime pts, MediaTime,
                                               const platform::FrameProperties* p) override {
      std::lock_guard lock(owner_.mutex);
      if (owner_.refuse > 0) {
        --owner_.refuse;
        return platform::status_result(platform::kErrEncoderFailed);
      }
      owner_.given.push_back({pts.value, p && p->force_key_frame});
      owner_.most_held = std::max(owner_.most_held, ++owner_.held);
      return Unit{};
    }
    Result<Unit, platform::Error> complete_frames(MediaTime) override {
      for (;;) {
        {
          std::lock_guard lock(owner_.mutex);
          if (owner_.held == 0) return Unit{};
        }
        owner_.finish_one();
      }
    }
    void invalidate() override {}

   private:
    HeldCompression& owner_;
  };

  platform::CompressionOutputCallback callback_ = nullptr;
  void* context_ = nullptr;
};

// A HeldCompression in place of the platform's while it lives, and the presentation times of
// what an encoder on it delivers, in 30ths of a second.
struct HeldEncoding {
  std::shared_ptr<HeldCompression> held = std::make_shared<HeldCompression>();
  std::vector<int64_t> out;

  HeldEncoding() { platform::use_video_compression_for_testing(held); }
  ~HeldEncoding() { platform::use_video_compression_for_testing(nullptr); }
  HeldEncoding(const HeldEncoding&) = delete;
  HeldEncoding& operator=(const HeldEncoding&) = delete;

  // An encoder of 64 x 64 pictures at 30 a second, whose frames go to `out`.
  Result<Encoder, std::string> encoder() {
    return Encoder::create(64, 64, 30, 1, [this](EncodedFrame f) {
      out.push_back((f.pts_us * 30 + 500'000) / 1'000'000);
    });
  }
};

// An encoder that falls behind skips pictures: the compressor holds one frame at a time, the
// newest picture waits in place of older ones, and a key frame asked for with a dropped
// picture comes with the next one given.
TEST(EncoderBehind, KeepsOnlyTheNewestPictureWaiting) {
  HeldEncoding encoding;
  auto& held = encoding.held;
  {
    auto enc = encoding.encoder();
    ASSERT_TRUE(enc.ok());
    auto picture = std::make_shared<platform::PixelBuffer>(64, 64);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(enc->encode(picture, MediaTime::make(i, 30), i == 3).ok());
    }
    EXPECT_EQ(enc->dropped(), 8u);  // 1 to 8; 9 waits
    held->finish_one();             // 0 comes out, 9 goes in
    ASSERT_TRUE(enc->encode(picture, MediaTime::make(10, 30), false).ok());
    ASSERT_TRUE(enc->encode(picture, MediaTime::make(11, 30), false).ok());
    EXPECT_EQ(enc->dropped(), 9u);
    {
      std::lock_guard lock(held->mutex);
      EXPECT_EQ(held->most_held, 1u);
    }
    // Going, the encoder hands over the waiting picture and delivers everything pending.
  }
  std::lock_guard lock(held->mutex);
  ASSERT_EQ(held->given.size(), 3u);
  EXPECT_EQ(held->given[0].pts, 0);
  EXPECT_EQ(held->given[1].pts, 9);
  EXPECT_TRUE(held->given[1].forced);  // asked for with picture 3
  EXPECT_EQ(held->given[2].pts, 11);
  EXPECT_FALSE(held->given[2].forced);
  EXPECT_EQ(encoding.out, (std::vector<int64_t>{0, 9, 11}));
}

// One failed frame costs that frame alone, whichever way it fails: the compressor is free
// again, so the next picture goes straight in and comes out (carrying the key frame that a
// refused one was to be), and the picture does not stall for the rest of the session.
TEST(EncoderBehind, AFailedFrameLeavesTheCompressorFreeForTheNext) {
  using Fail = std::function<void(Encoder&, HeldCompression&, platform::PixelBufferRef)>;
  const struct {
    const char* name;
    Fail fail;
    bool next_forced;
  } cases[] = {
      {"refused as it is handed over",
       [](Encoder& enc, HeldCompression& held, platform::PixelBufferRef picture) {
         held.refuse = 1;
         EXPECT_FALSE(enc.encode(picture, MediaTime::make(1, 30), true).ok());
       },
       true},
      {"failed on its way out",
       [](Encoder& enc, HeldCompression& held, platform::PixelBufferRef picture) {
         EXPECT_TRUE(enc.encode(picture, MediaTime::make(1, 30), false).ok());
         held.finish_one(platform::kErrEncoderFailed);
       },
       false},
      {"refused as it leaves its waiting place",
       [](Encoder& enc, HeldCompression& held, platform::PixelBufferRef picture) {
         EXPECT_TRUE(enc.encode(picture, MediaTime::make(1, 30), false).ok());
         EXPECT_TRUE(enc.encode(picture, MediaTime::make(2, 30), true).ok());  // waits
         held.refuse = 1;
         held.finish_one();  // 1 comes out; 2 is handed over and refused
       },
       true},
  };
  for (const auto& c : cases) {
    HeldEncoding encoding;
    auto& held = encoding.held;
    const auto& out = encoding.out;
    {
      auto enc = encoding.encoder();
      ASSERT_TRUE(enc.ok());
      auto picture = std::make_shared<platform::PixelBuffer>(64, 64);
      c.fail(*enc, *held, picture);
      ASSERT_TRUE(enc->encode(picture, MediaTime::make(9, 30), false).ok()) << c.name;
      {
        std::lock_guard lock(held->mutex);
        ASSERT_FALSE(held->given.empty()) << c.name;
        EXPECT_EQ(held->given.back().pts, 9) << c.name << ": the next picture did not go in";
        EXPECT_EQ(held->given.back().forced, c.next_forced) << c.name;
      }
      held->finish_one();
      ASSERT_FALSE(out.empty()) << c.name;
      EXPECT_EQ(out.back(), 9) << c.name;
      EXPECT_EQ(enc->dropped(), 0u) << c.name;
    }
  }
}

TEST_F(EncoderTest, FailedOutputsAreDropped) {
  fake_->output_status = -12911;
  std::atomic<int> calls{0};
  {
    auto enc = Encoder::create(64, 64, 30, 1, [&calls](EncodedFrame) { ++calls; });
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(
        enc->encode(std::make_shared<platform::PixelBuffer>(64, 64), MediaTime::make(0, 30), true)
            .ok());
  }
  EXPECT_EQ(calls.load(), 0);
  // A missing context or sample is ignored.
  encoder::on_encoded(nullptr, nullptr, 0, 0, nullptr);
}

// ---- stream on the doubles ----

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<FakeScreenCapture>();
    capture_->content = platform::ShareableContent{{{7, 1280, 720}}};
    compression_ = std::make_shared<FakeCompression>();
    platform::use_screen_capture_for_testing(capture_);
    platform::use_video_compression_for_testing(compression_);
  }
  void TearDown() override {
    platform::use_screen_capture_for_testing(nullptr);
    platform::use_video_compression_for_testing(nullptr);
  }
  capture::testing::ScopedAnswerLimit limit_{300ms};
  std::shared_ptr<FakeScreenCapture> capture_;
  std::shared_ptr<FakeCompression> compression_;
};

TEST_F(StreamTest, FirstFrameAfterStartIsAForcedKeyFrame) {
  auto want = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::vector<EncodedFrame> frames;
  auto stream = Stream::start(std::nullopt, 1920, 1080, 30, 1'000'000, want, [&](EncodedFrame f) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(f));
  });
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(stream->width, 1280u);
  EXPECT_EQ(stream->height, 720u);
  EXPECT_TRUE(want->load());
  auto record = capture_->streams().back();
  // The capture sees the request too: a still screen sends its last picture again for it.
  EXPECT_EQ(record->config.repeat_when.get(), want.get());
  auto session = compression_->sessions().back();
  auto picture = std::make_shared<platform::PixelBuffer>(1280, 720);
  // One at a time, each after the last came out, as a capture paced by the frame rate sends.
  auto send = [&](int i) {
    record->deliver({picture, MediaTime::make(i, 30)});
    return eventually([&] {
      std::lock_guard lock(mutex);
      return frames.size() == static_cast<std::size_t>(i + 1);
    });
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(i));
  EXPECT_FALSE(want->load());
  {
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->forced, (std::vector<bool>{true, false, false}));
  }
  // A later request forces exactly the next frame.
  want->store(true);
  ASSERT_TRUE(send(3));
  ASSERT_TRUE(send(4));
  {
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->forced, (std::vector<bool>{true, false, false, true, false}));
  }
  EXPECT_TRUE(stream->set_bitrate(500'000).ok());
  {
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->properties.back().second, platform::PropertyValue{int32_t{500'000}});
  }
  // Destroying: capture stopped first, then the encoder completed and invalidated.
  { Stream gone = std::move(stream).value(); }
  EXPECT_TRUE(record->stopped);
  EXPECT_TRUE(record->destroyed);
  EXPECT_EQ(session->completed, 1);
  EXPECT_TRUE(session->destroyed);
  std::lock_guard lock(mutex);
  EXPECT_EQ(frames.size(), 5u);
}

TEST_F(StreamTest, FramesBeforeTheEncoderAreReleasedUnencoded) {
  // The capture delivers a frame as soon as it runs, before the encoder is in the slot.
  capture_->frame_on_start = platform::SampleBuffer{
      std::make_shared<platform::PixelBuffer>(1280, 720), MediaTime::make(0, 30)};
  auto want = std::make_shared<std::atomic<bool>>(false);
  auto stream = Stream::start(std::nullopt, 1920, 1080, 30, 1, want, [](EncodedFrame) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  auto session = compression_->sessions().back();
  {
    std::lock_guard lock(session->mutex);
    EXPECT_TRUE(session->forced.empty());
  }
  EXPECT_TRUE(want->load());  // set once the encoder exists
}

TEST_F(StreamTest, ARequestWithoutAnEncoderStaysPending) {
  capture_->frame_on_start = platform::SampleBuffer{
      std::make_shared<platform::PixelBuffer>(1280, 720), MediaTime::make(0, 30)};
  compression_->refuse = platform::CompressionProperty::RealTime;
  auto want = std::make_shared<std::atomic<bool>>(true);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  auto stream = Stream::start(std::nullopt, 1920, 1080, 30, 1, want, [token](EncodedFrame) {});
  token.reset();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "VideoToolbox refused a setting (error -12900)");
  EXPECT_TRUE(alive.expired());
  auto record = capture_->streams().back();
  EXPECT_TRUE(record->stopped);  // the capture is stopped and released
  EXPECT_TRUE(record->destroyed);
  EXPECT_TRUE(want->load());  // the frame found no encoder and left the request alone
}

TEST_F(StreamTest, CaptureFailureDropsTheEncodedCallbackUncalled) {
  capture_->start_error = "no";
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  std::atomic<int> calls{0};
  auto stream =
      Stream::start(std::nullopt, 1920, 1080, 30, 1, std::make_shared<std::atomic<bool>>(false),
                    [token, &calls](EncodedFrame) { ++calls; });
  token.reset();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "no");
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(compression_->sessions().empty());
}

TEST_F(StreamTest, SetBitrateWithoutAnEncoderSucceeds) {
  auto stream = Stream::start(std::nullopt, 1920, 1080, 30, 1,
                              std::make_shared<std::atomic<bool>>(false), [](EncodedFrame) {});
  ASSERT_TRUE(stream.ok());
  Stream moved = std::move(stream).value();
  EXPECT_TRUE(stream->set_bitrate(5).ok());  // NOLINT(bugprone-use-after-move): the empty shell
  EXPECT_TRUE(moved.set_bitrate(5).ok());
}

// ---- input ----

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    poster_ = std::make_shared<platform::fake::RecordingPoster>();
    poster_->bounds[3] = platform::Rect{100, 50, 800, 600};
    platform::use_event_poster_for_testing(poster_);
  }
  void TearDown() override { platform::use_event_poster_for_testing(nullptr); }
  std::shared_ptr<platform::fake::RecordingPoster> poster_;
};

TEST_F(InjectorTest, MapsAndClampsThePoint) {
  Injector inj(3);
  EXPECT_EQ(inj.x, 100);
  EXPECT_EQ(inj.width, 800);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y, px, py;
  };
  // 1 is the display's last pixel, not the first one of the display beside it.
  const Case cases[] = {{0, 0, 100, 50},     {1, 1, 899, 649},     {5, 0.5, 899, 350},
                        {-1, nan, 100, 50},  {0.25, inf, 300, 50}, {-inf, 2, 100, 649},
                        {0.5, 0.5, 500, 350}};
  for (const auto& c : cases) {
    inj.move(c.x, c.y, 0);
    ASSERT_FALSE(poster_->events.empty());
    EXPECT_EQ(poster_->events.back().location.x, c.px) << c.x;
    EXPECT_EQ(poster_->events.back().location.y, c.py) << c.y;
  }
  Injector missing(99);  // a display that is not there: an empty rectangle
  EXPECT_EQ(missing.width, 0);
  missing.move(1, 1, 0);
  EXPECT_EQ(poster_->events.back().location.x, 0);
  EXPECT_EQ(poster_->events.back().location.y, 0);
}

TEST_F(InjectorTest, EventTypesFollowTheButtons) {
  using T = platform::EventType;
  Injector inj(3);
  struct Step {
    std::function<void(Injector&)> act;
    T type;
    uint32_t button;
    uint8_t held;
  };
  const Step steps[] = {
      {[](Injector& i) { i.move(0.5, 0.5, 0); }, T::MouseMoved, 0, 0},
      {[](Injector& i) { i.down(0.5, 0.5, 0, 1, 0); }, T::LeftMouseDown, 0, 1},
      {[](Injector& i) { i.move(0.6, 0.5, 0); }, T::LeftMouseDragged, 0, 1},
      {[](Injector& i) { i.down(0.6, 0.5, 2, 1, 0); }, T::RightMouseDown, 2, 5},
      {[](Injector& i) { i.move(0.7, 0.5, 0); }, T::LeftMouseDragged, 0, 5},  // left wins
      {[](Injector& i) { i.up(0.7, 0.5, 0, 1, 0); }, T::LeftMouseUp, 0, 4},
      {[](Injector& i) { i.move(0.7, 0.6, 0); }, T::RightMouseDragged, 0, 4},
      {[](Injector& i) { i.up(0.7, 0.6, 2, 1, 0); }, T::RightMouseUp, 2, 0},
      {[](Injector& i) { i.down(0.1, 0.1, 1, 1, 0); }, T::OtherMouseDown, 2, 2},
      {[](Injector& i) { i.move(0.2, 0.1, 0); }, T::OtherMouseDragged, 2, 2},
      {[](Injector& i) { i.up(0.2, 0.1, 1, 1, 0); }, T::OtherMouseUp, 2, 0},
      {[](Injector& i) { i.down(0.2, 0.1, 7, 1, 0); }, T::OtherMouseDown, 2, 4},  // right's bit
      {[](Injector& i) { i.move(0.3, 0.1, 0); }, T::RightMouseDragged, 0, 4},
      {[](Injector& i) { i.up(0.3, 0.1, 3, 1, 0); }, T::OtherMouseUp, 2, 0},
  };
  for (const auto& s : steps) {
    s.act(inj);
    const auto& e = poster_->events.back();
    EXPECT_EQ(e.type, s.type) << poster_->events.size();
    EXPECT_EQ(e.button, s.button) << poster_->events.size();
    EXPECT_EQ(inj.buttons, s.held) << poster_->events.size();
    EXPECT_EQ(e.click_state, 1);
  }
  EXPECT_EQ(poster_->events.size(), std::size(steps));
}

TEST_F(InjectorTest, ClickStateFlagsScrollAndKeys) {
  Injector inj(3);
  inj.down(0, 0, 0, 2, 0);
  EXPECT_EQ(poster_->events.back().click_state, 2);
  inj.down(0, 0, 0, 0, 0);
  EXPECT_EQ(poster_->events.back().click_state, 1);  // 0 and 1 leave it as made

  struct FlagCase {
    uint8_t m;
    uint64_t flags;
  };
  const FlagCase flag_cases[] = {
      {0, 0},
      {1, platform::kFlagShift},
      {2, platform::kFlagControl},
      {4, platform::kFlagAlternate},
      {8, platform::kFlagCommand},
      {0x1F, platform::kFlagShift | platform::kFlagControl | platform::kFlagAlternate |
                 platform::kFlagCommand},
      {0xF0, 0},
  };
  for (const auto& c : flag_cases) {
    inj.move(0, 0, c.m);
    EXPECT_EQ(poster_->events.back().flags, c.flags) << int(c.m);
    inj.key(uint16_t{0}, true, c.m);
    EXPECT_EQ(poster_->events.back().flags, c.flags) << int(c.m);
  }

  struct ScrollCase {
    double dx, dy;
    int32_t w1, w2;
  };
  const ScrollCase scrolls[] = {{0, 120, -120, 0},
                                {0, 5000, -2000, 0},
                                {-3.7, 0, 0, 3},
                                {0, -99999, 2000, 0},
                                {std::nan(""), 1.9, -1, 0}};
  for (const auto& c : scrolls) {
    inj.scroll(0.5, 0.5, c.dx, c.dy);
    const auto& e = poster_->events.back();
    EXPECT_EQ(e.type, platform::EventType::ScrollWheel);
    EXPECT_EQ(e.scroll_unit, platform::ScrollUnit::Pixel);
    EXPECT_EQ(e.wheel_count, 2);
    EXPECT_EQ(e.wheel[0], c.w1);
    EXPECT_EQ(e.wheel[1], c.w2);
    EXPECT_EQ(e.wheel[2], 0);
    EXPECT_EQ(e.flags, 0u);
  }

  inj.key(uint16_t{126}, false, 0);
  EXPECT_EQ(poster_->events.back().type, platform::EventType::KeyUp);
  EXPECT_EQ(poster_->events.back().key_code, 126);
  const auto count = poster_->events.size();
  inj.key(std::nullopt, true, 0);  // a key without a code posts nothing
  EXPECT_EQ(poster_->events.size(), count);
}

// The system stops taking events: the message whose event failed gives the error, once; later
// messages post nothing, and nothing held is let go of when the injector goes.
TEST_F(InjectorTest, OnceTheSystemStopsTakingEventsNothingMoreIsPosted) {
  auto message = [](const char* json) { return *remote_proto::read_input(std::string_view(json)); };
  {
    Injector inj(3);
    EXPECT_EQ(inj.apply(message(R"({"t":"key","code":"KeyA","down":true})")), std::nullopt);
    poster_->fail_with = platform::Error(platform::ErrorKind::StartAgain, "input went away");
    EXPECT_EQ(inj.apply(message(R"({"t":"move","x":0.5,"y":0.5})")),
              platform::Error(platform::ErrorKind::StartAgain, "input went away"));
    EXPECT_EQ(inj.apply(message(R"({"t":"down","x":0.5,"y":0.5,"b":0})")), std::nullopt);
  }
  EXPECT_EQ(poster_->failed, 1);
  ASSERT_EQ(poster_->events.size(), 1u);
  EXPECT_EQ(poster_->events[0].type, platform::EventType::KeyDown);
}

TEST_F(InjectorTest, AppliesTheViewersMessages) {
  Injector inj(3);
  struct Case {
    const char* json;
    std::optional<platform::EventType> type;
  };
  const Case cases[] = {
      {R"(["down",0.25,0.75,0])", platform::EventType::LeftMouseDown},
      {R"({"t":"move","x":0.5,"y":0.5})", platform::EventType::LeftMouseDragged},
      {R"({"t":"up","x":0.5,"y":0.5,"b":0})", platform::EventType::LeftMouseUp},
      {R"({"t":"scroll","x":0,"y":0,"dx":0,"dy":120})", platform::EventType::ScrollWheel},
      {R"({"t":"key","code":"ArrowUp","down":true,"m":8})", platform::EventType::KeyDown},
      {R"({"t":"key","code":"MediaPlayPause","down":true})", std::nullopt},  // no key code
      {R"({"t":"key","code":"keya","down":true})", std::nullopt},
      {R"({"t":"chat","text":"hi"})", std::nullopt},
      {R"({"t":"keyframe"})", std::nullopt},
      {R"({"t":"display","id":3})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto msg = remote_proto::read_input(std::string_view(c.json));
    ASSERT_TRUE(msg.ok()) << c.json;
    const auto before = poster_->events.size();
    EXPECT_EQ(inj.apply(*msg), std::nullopt) << c.json;
    if (!c.type) {
      EXPECT_EQ(poster_->events.size(), before) << c.json;
      continue;
    }
    ASSERT_EQ(poster_->events.size(), before + 1) << c.json;
    EXPECT_EQ(poster_->events.back().type, *c.type) << c.json;
  }
  EXPECT_EQ(poster_->events[0].location.x, 300);
  EXPECT_EQ(poster_->events[0].location.y, 500);
  EXPECT_EQ(poster_->events[3].wheel[0], -120);
  EXPECT_EQ(poster_->events[4].key_code, 126);
  EXPECT_EQ(poster_->events[4].flags, platform::kFlagCommand);
}

TEST_F(InjectorTest, WhatIsStillHeldIsLetGoWhenTheInjectorGoes) {
  using T = platform::EventType;
  struct Posted {
    T type;
    uint16_t key_code;
    uint32_t button;
  };
  auto tail = [&](std::size_t from) {
    std::vector<Posted> out;
    for (std::size_t i = from; i < poster_->events.size(); ++i) {
      const auto& e = poster_->events[i];
      out.push_back({e.type, e.key_code, e.button});
    }
    return out;
  };
  auto same = [](const std::vector<Posted>& got, const std::vector<Posted>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].type != want[i].type || got[i].key_code != want[i].key_code ||
          got[i].button != want[i].button) {
        return false;
      }
    }
    return true;
  };

  std::size_t mark = 0;
  {
    Injector inj(3);
    inj.key(uint16_t{56}, true, 1);  // ShiftLeft
    inj.key(uint16_t{0}, true, 1);   // KeyA, repeated by the viewer
    inj.key(uint16_t{0}, true, 1);
    inj.key(uint16_t{1}, true, 1);  // KeyS, released
    inj.key(uint16_t{1}, false, 1);
    inj.down(0.5, 0.5, 0, 1, 0);
    inj.down(0.5, 0.5, 2, 1, 0);
    inj.down(0.5, 0.5, 4, 1, 0);  // the middle button's event, the right button's bit
    inj.up(0.5, 0.5, 2, 1, 0);
    inj.move(0.25, 0.5, 0);
    mark = poster_->events.size();
  }
  // Keys last pressed first, then the buttons, at the last point.
  EXPECT_TRUE(same(tail(mark), {{T::KeyUp, 0, 0},
                                {T::KeyUp, 56, 0},
                                {T::LeftMouseUp, 0, platform::kButtonLeft},
                                {T::OtherMouseUp, 0, platform::kButtonCenter}}))
      << poster_->events.size() - mark;
  EXPECT_EQ(poster_->events.back().location.x, 300);

  // Replacing an injector (a display switch) lets go of the old one's keys once; the moved
  // injector carries them on.
  {
    Injector first(3);
    first.key(uint16_t{12}, true, 0);
    Injector second(std::move(first));
    mark = poster_->events.size();
    Injector other(3);
    other.key(uint16_t{13}, true, 0);
    mark = poster_->events.size();
    other = std::move(second);
    EXPECT_TRUE(same(tail(mark), {{T::KeyUp, 13, 0}}));
    mark = poster_->events.size();
  }
  EXPECT_TRUE(same(tail(mark), {{T::KeyUp, 12, 0}}));

  // Nothing held, nothing posted.
  mark = poster_->events.size();
  {
    Injector inj(3);
    inj.key(uint16_t{0}, true, 0);
    inj.key(uint16_t{0}, false, 0);
    inj.down(0, 0, 1, 1, 0);
    inj.up(0, 0, 3, 1, 0);
  }
  EXPECT_EQ(poster_->events.size(), mark + 4);
}

// ---- power ----

TEST(Power, OneAssertionForEveryCall) {
  auto fake = std::make_shared<platform::fake::FakePower>();
  platform::use_power_manager_for_testing(fake);
  for (int i = 0; i < 5; ++i) power::user_active();
  platform::use_power_manager_for_testing(nullptr);
  ASSERT_EQ(fake->ids_seen.size(), 5u);
  EXPECT_EQ(fake->ids_seen[0], 0u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(fake->ids_seen[i], fake->next_id);
  EXPECT_EQ(fake->reasons[0], "Nivra Gate remote session");
}

}  // namespace
}  // namespace nivra::screen

// The stream's frame callback, the encoder slot and the key-frame flag used from several
// threads at once: frames arriving on the capture queue, key-frame requests and bit-rate
// changes from other threads, encoded frames on the encoder's thread, and destruction while
// frames still flow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fake/fakes.h"
#include "platform/testing/backends.h"
#include "screen/capture.h"
#include "screen/encoder.h"
#include "screen/stream.h"

namespace nivra::screen {
namespace {

using namespace std::chrono_literals;

TEST(StreamThreads, ConcurrentFramesRequestsAndDestruction) {
  auto capture = std::make_shared<platform::fake::FakeScreenCapture>();
  capture->content = platform::ShareableContent{{{1, 64, 64}}};
  auto compression = std::make_shared<platform::fake::FakeCompression>();
  platform::use_screen_capture_for_testing(capture);
  platform::use_video_compression_for_testing(compression);

  for (int round = 0; round < 5; ++round) {
    auto want = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> encoded{0};
    std::atomic<int> keys{0};
    auto stream = Stream::start(std::nullopt, 64, 64, 30, 1'000'000, want, [&](EncodedFrame f) {
      ++encoded;
      if (f.is_keyframe) ++keys;
    });
    ASSERT_TRUE(stream.ok()) << stream.error();
    auto record = capture->streams().back();
    std::atomic<bool> done{false};
    std::atomic<bool> rates_done{false};

    std::thread frames([&] {
      auto picture = std::make_shared<platform::PixelBuffer>(64, 64);
      for (int i = 0; !done; ++i) {
        record->deliver({picture, platform::MediaTime::make(i, 30)});
        std::this_thread::sleep_for(100us);
      }
    });
    std::thread requests([&] {
      while (!done) {
        want->store(true);
        std::this_thread::sleep_for(300us);
      }
    });
    std::thread rates([&] {
      for (uint32_t r = 1; !rates_done; ++r) {
        (void)stream->set_bitrate(100'000 + r);
        std::this_thread::sleep_for(200us);
      }
    });
    std::this_thread::sleep_for(100ms);
    // The stream itself belongs to one owner: bit-rate changes and destruction come from the
    // same place, one after the other.
    rates_done = true;
    rates.join();
    {
      Stream gone = std::move(stream).value();  // destroyed while frames still arrive
    }
    done = true;
    frames.join();
    requests.join();

    auto session = compression->sessions().back();
    std::lock_guard lock(session->mutex);
    EXPECT_GT(session->forced.size(), 0u);
    // Every submitted frame came out before the encoder went, and nothing after it.
    EXPECT_EQ(static_cast<std::size_t>(encoded.load()), session->forced.size());
    EXPECT_GE(keys.load(), 1);
    EXPECT_TRUE(session->destroyed);
  }
  platform::use_screen_capture_for_testing(nullptr);
  platform::use_video_compression_for_testing(nullptr);
}

// An encoder may be destroyed by its own callback, on the encoder's output thread (the last
// owner of a stream can be the callback's own state). Neither backend may wait for itself,
// end the process, or touch the callback once it has gone.
TEST(EncoderThreads, DestroyedFromItsOwnOutputThread) {
  struct Case {
    const char* name;
    std::shared_ptr<platform::VideoCompression> compression;  // null: libx264
  };
  const Case cases[] = {{"libx264", nullptr},
                        {"double", std::make_shared<platform::fake::FakeCompression>()}};
  for (const auto& c : cases) {
    platform::use_video_compression_for_testing(c.compression);
    struct Shared {
      std::mutex mutex;
      std::optional<Encoder> encoder;
      int after = 0;  // frames delivered after the encoder was destroyed
      bool gone = false;
    };
    auto shared = std::make_shared<Shared>();
    std::weak_ptr<Shared> weak = shared;
    auto made = Encoder::create(64, 64, 30, 500'000, [weak](EncodedFrame) {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mutex);
      if (s->gone) {
        ++s->after;
        return;
      }
      s->encoder.reset();  // from the encoder's own thread
      s->gone = true;
    });
    ASSERT_TRUE(made.ok()) << made.error();
    {
      std::lock_guard lock(shared->mutex);
      shared->encoder.emplace(std::move(made).value());
    }
    auto picture = std::make_shared<platform::PixelBuffer>(64, 64);
    for (int i = 0; i < 10; ++i) {
      std::lock_guard lock(shared->mutex);
      if (!shared->encoder) break;
      (void)shared->encoder->encode(picture, platform::MediaTime::make(i, 30), false);
    }
    auto end = std::chrono::steady_clock::now() + 5s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(shared->mutex);
      gone = shared->gone;
    }
    EXPECT_TRUE(gone) << c.name;
    std::this_thread::sleep_for(50ms);  // time for any stray frame to show
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->after, 0) << c.name;
  }
  platform::use_video_compression_for_testing(nullptr);
}

}  // namespace
}  // namespace nivra::screen

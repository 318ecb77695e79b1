// The stream's frame callback, the encoder slot and the key-frame flag used from several
// threads at once: frames arriving on the capture queue, key-frame requests and bit-rate
// changes from other threads, encoded frames on the encoder's thread, and destruction while
// frames still flow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fake/fakes.h"
#include "screen/capture.h"
#include "screen/stream.h"

namespace nivra::screen {
namespace {

using namespace std::chrono_literals;

TEST(StreamThreads, ConcurrentFramesRequestsAndDestruction) {
  auto capture = std::make_shared<platform::fake::FakeScreenCapture>();
  capture->content = platform::ShareableContent{{{1, 64, 64}}};
  auto compression = std::make_shared<platform::fake::FakeCompression>();
  platform::use_screen_capture(capture);
  platform::use_video_compression(compression);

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
  platform::use_screen_capture(nullptr);
  platform::use_video_compression(nullptr);
}

}  // namespace
}  // namespace nivra::screen

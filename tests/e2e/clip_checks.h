// Sending a clip from make_h264 on the video track at its frame rate, and checking that the
// browser viewer decoded it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/viewer_process.h"

namespace nivra::e2e {

// Hands each frame to `write` at 30 frames per second; the first error `write` gives (as
// text), or empty once all are written.
template <typename Write>
std::string write_at_30fps(const std::vector<std::vector<std::uint8_t>>& frames, Write write) {
  using namespace std::chrono_literals;
  auto next = std::chrono::steady_clock::now();
  for (const auto& au : frames) {
    if (std::string e = write(au); !e.empty()) return e;
    next += 33ms;
    std::this_thread::sleep_until(next);
  }
  return {};
}

// The viewer decoded at least 45 frames at `width`x`height`, as H.264 in packets that carry
// the viewer's own number `pt` for the codec, from our stream.
inline void expect_clip_decoded(ViewerProcess& viewer, int width, int height, int pt) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(viewer.send({{"type", "wait-frames"}, {"count", 45}, {"timeoutMs", 10000}}));
  auto stats = viewer.next_of("stats", 15s);
  ASSERT_TRUE(stats);
  EXPECT_GE((*stats)["framesDecoded"].get<int>(), 45) << stats->dump();
  EXPECT_EQ((*stats)["frameWidth"].get<int>(), width) << stats->dump();
  EXPECT_EQ((*stats)["frameHeight"].get<int>(), height) << stats->dump();
  EXPECT_EQ((*stats)["codec"].get<std::string>(), "video/H264") << stats->dump();
  EXPECT_EQ((*stats)["payloadType"].get<int>(), pt) << stats->dump();
  EXPECT_NE((*stats)["remoteMsid"].get<std::string>().find("nivra-screen screen"),
            std::string::npos)
      << stats->dump();
}

}  // namespace nivra::e2e

// When a capture stream's frames go out, on a simulated clock: changes elsewhere keep the
// full rate, our own windows' live dots go out at a low rate and hold nothing else back, and no
// second ever holds more frames than the frame rate allows.
#include "platform/common/frame_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace nivra::platform {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;
constexpr int kFps = 30;
// 1/30 s rounded up, as a stream's interval is: 30 of them fill a second.
constexpr int64_t kInterval = (kSecond + kFps - 1) / kFps;
constexpr int64_t kOwnOnly = FramePacing::kOwnOnlyIntervalNs;

// A change on the screen at `at`: inside our own windows only, or anywhere else.
struct Change {
  int64_t at;
  bool own_only;
};
struct Frame {
  int64_t at;
  bool own_only;
};

// The capture's loop reduced to its pacing: a change waits, merged with later ones, until a
// frame may go out; that frame carries every change made up to its time.
struct Sent {
  std::vector<Frame> frames;
  std::vector<int64_t> waited;  // per change elsewhere: from the change to its frame
};
Sent run(const std::vector<Change>& changes, int64_t interval = kInterval) {
  FramePacing pacing(interval);
  Sent out;
  std::vector<int64_t> pending_elsewhere;  // when each unsent change elsewhere was made
  bool pending = false, own_only = true;
  int64_t ready = 0;  // the last unsent change: no frame before it
  auto go = [&](int64_t at) {
    pacing.sent(at, own_only);
    out.frames.push_back({at, own_only});
    for (int64_t made : pending_elsewhere) out.waited.push_back(at - made);
    pending_elsewhere.clear();
    pending = false;
  };
  for (std::size_t i = 0; i < changes.size() || pending;) {
    if (pending) {
      const int64_t due = std::max(ready, pacing.earliest(own_only));
      if (i == changes.size() || changes[i].at > due) {
        go(due);
        continue;
      }
    }
    const Change& c = changes[i++];
    if (!pending) own_only = true;
    pending = true;
    own_only = own_only && c.own_only;
    ready = c.at;
    if (!c.own_only) pending_elsewhere.push_back(c.at);
  }
  return out;
}

// The dots of our windows change every `dot_step` (they pulse 16 steps in 1.4 s); between
// `from` and `to`, changes elsewhere come after the gaps `gaps` draws.
template <class Gaps>
std::vector<Change> dots_and(int64_t dot_step, int64_t from, int64_t to, Gaps gaps) {
  std::vector<Change> changes;
  for (int64_t t = 0; t < to + kSecond; t += dot_step) changes.push_back({t, true});
  for (int64_t t = from + gaps(); t < to; t += gaps()) changes.push_back({t, false});
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  return changes;
}

// The most frames that any half-open window of `length` holds.
std::size_t most_in_window(const std::vector<Frame>& frames, int64_t length) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; first < frames.size(); ++first) {
    while (last < frames.size() && frames[last].at < frames[first].at + length) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

// A change elsewhere that comes just after a frame of our own windows alone goes out at once,
// or, when it comes sooner than a viewer can take a second frame, as soon as it can: not one
// interval after the dots' frame.
TEST(FramePacing, AChangeRightAfterAnOwnFrameIsNotHeldBack) {
  for (int64_t after : {int64_t{0}, 1 * kMs, 3 * kMs, 5 * kMs, 10 * kMs, 20 * kMs, 32 * kMs}) {
    SCOPED_TRACE(after);
    FramePacing pacing(kInterval);
    pacing.sent(0, false);
    const int64_t own = pacing.earliest(true);
    EXPECT_EQ(own, kOwnOnly);
    pacing.sent(own, true);
    const int64_t goes = std::max(own + after, pacing.earliest(false));
    EXPECT_LE(goes - (own + after), FramePacing::kMinGapNs);
    EXPECT_GE(goes - own, FramePacing::kMinGapNs);
    // The change took the slot after the own frame's: the next one keeps the full rate.
    pacing.sent(goes, false);
    EXPECT_GE(pacing.earliest(false), own + 2 * kInterval);
    EXPECT_GE(pacing.earliest(false), goes + FramePacing::kMinGapNs);
  }
}

// Our dots alone go out every 250 ms, whatever their own rate; the rest keeps the full rate.
TEST(FramePacing, OwnFramesGoOutAtTheLowRate) {
  for (int64_t step : {1 * kMs, 10 * kMs, int64_t{87'500'000}}) {
    SCOPED_TRACE(step);
    const Sent r = run(dots_and(step, 0, 0, [] { return kSecond; }));
    ASSERT_GE(r.frames.size(), 4u);
    for (std::size_t i = 1; i < r.frames.size(); ++i) {
      EXPECT_GE(r.frames[i].at - r.frames[i - 1].at, kOwnOnly) << i;
      EXPECT_LT(r.frames[i].at - r.frames[i - 1].at, kOwnOnly + step) << i;
    }
  }
  // Changes elsewhere without a pause: one frame per interval, evenly, with or without dots.
  std::vector<Change> busy;
  for (int64_t t = 0; t < 3 * kSecond; t += kMs) busy.push_back({t, false});
  const Sent r = run(busy);
  for (std::size_t i = 1; i < r.frames.size(); ++i) {
    EXPECT_EQ(r.frames[i].at - r.frames[i - 1].at, kInterval) << i;
  }
  // (The dot at 0 goes out alone, and the change elsewhere at 1 ms right after it.)
  const Sent dotted = run(dots_and(87'500'000, 0, 3 * kSecond, [] { return kMs; }));
  for (std::size_t i = 3; i < dotted.frames.size(); ++i) {
    if (dotted.frames[i].at >= 3 * kSecond) break;
    EXPECT_EQ(dotted.frames[i].at - dotted.frames[i - 1].at, kInterval) << i;
  }
}

// With our dots pulsing on screen and changes elsewhere coming now and then (as a person
// types or clicks), no such change waits longer than the minimum gap; with changes
// elsewhere of every rhythm, no second holds more frames than the frame rate, two frames are
// never closer than the minimum gap, and frames of our own windows alone keep their low rate.
TEST(FramePacing, TheFrameRateStaysWithinTheCap) {
  std::mt19937_64 rng(7);
  auto between = [&](int64_t lo, int64_t hi) {
    return [&rng, lo, hi] {
      return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
    };
  };
  {
    const Sent r = run(dots_and(87'500'000, kSecond, 120 * kSecond, between(200 * kMs, 350 * kMs)));
    ASSERT_GT(r.waited.size(), 300u);
    EXPECT_LE(*std::max_element(r.waited.begin(), r.waited.end()), FramePacing::kMinGapNs);
  }
  const struct {
    int64_t lo, hi;
  } rhythms[] = {{1 * kMs, 3 * kMs},
                 {5 * kMs, 40 * kMs},
                 {20 * kMs, 60 * kMs},
                 {30 * kMs, 36 * kMs},
                 {100 * kMs, 300 * kMs},
                 {240 * kMs, 260 * kMs},
                 {kOwnOnly, kOwnOnly + 5 * kMs}};
  for (int64_t dot_step : {int64_t{1 * kMs}, int64_t{87'500'000}, int64_t{300 * kMs}}) {
    for (const auto& rhythm : rhythms) {
      SCOPED_TRACE(testing::Message() << "dots every " << dot_step / kMs << " ms, changes every "
                                      << rhythm.lo / kMs << "-" << rhythm.hi / kMs << " ms");
      const Sent r = run(dots_and(dot_step, 0, 60 * kSecond, between(rhythm.lo, rhythm.hi)));
      EXPECT_LE(most_in_window(r.frames, kSecond), static_cast<std::size_t>(kFps));
      for (std::size_t i = 1; i < r.frames.size(); ++i) {
        const int64_t apart = r.frames[i].at - r.frames[i - 1].at;
        ASSERT_GE(apart, FramePacing::kMinGapNs) << i;
        if (r.frames[i].own_only) {
          ASSERT_GE(apart, kOwnOnly) << i;
        }
      }
    }
  }
}

// A look that could not finish holds every frame back, also the one a change right after
// our own frame could otherwise take.
TEST(FramePacing, AHoldStopsEveryFrame) {
  FramePacing pacing(kInterval);
  pacing.sent(0, true);
  pacing.hold_until(kInterval + 5 * kMs);
  EXPECT_EQ(pacing.earliest(false), kInterval + 5 * kMs);
  EXPECT_EQ(pacing.earliest(true), kOwnOnly);
  pacing.sent(kInterval + 5 * kMs, false);
  EXPECT_EQ(pacing.earliest(false), 2 * kInterval + 5 * kMs);
}

}  // namespace
}  // namespace nivra::platform

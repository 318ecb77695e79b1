// The threaded capture stream with grab loops of the test's making: its checks, its start and
// stop, delivery on the output's queue, and the repeat flag's timing.
#include "platform/common/capture_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace nivra::platform {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `pred`, which is read under `mutex`.
template <class Pred>
bool wait_for(std::mutex& mutex, std::condition_variable& cv, Pred pred,
              std::chrono::milliseconds limit = 10s) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, limit, pred);
}

class Recorder final : public StreamOutput {
 public:
  void stream_did_output(const SampleBuffer& sample, int64_t type) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(type, kOutputScreen);
    times.push_back(sample.presentation_time.value);
    cv.notify_all();
  }
  void stream_did_stop(StreamEnd why) override {
    std::lock_guard lock(mutex);
    ended = why;
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> times;
  std::optional<StreamEnd> ended;
};

// What the start reported, once it did.
struct Started {
  void operator()(std::optional<Error> error) {
    std::lock_guard lock(mutex);
    calls += 1;
    result = std::move(error);
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  std::optional<Error> result;
};

StreamConfiguration config_of(uint64_t width, uint64_t height) {
  StreamConfiguration config;
  config.width = width;
  config.height = height;
  return config;
}

TEST(ThreadedCaptureStream, ChecksItsOutput) {
  auto output = std::make_shared<Recorder>();
  auto queue = std::make_shared<SerialQueue>("test.output");
  struct Case {
    const char* name;
    StreamConfiguration config;
    int64_t type;
    bool with_output;
    const char* error;
  };
  StreamConfiguration other_format = config_of(64, 48);
  other_format.pixel_format = 0;
  const Case cases[] = {
      {"audio", config_of(64, 48), kOutputAudio, true, "only screen output is available"},
      {"no output", config_of(64, 48), kOutputScreen, false, "an output and a queue are required"},
      {"another pixel format", other_format, kOutputScreen, true,
       "the pixel format is not supported"},
      {"odd width", config_of(63, 48), kOutputScreen, true, "the output size is not supported"},
      {"too small", config_of(0, 48), kOutputScreen, true, "the output size is not supported"},
      {"too large", config_of(16386, 48), kOutputScreen, true, "the output size is not supported"},
  };
  for (const Case& c : cases) {
    ThreadedCaptureStream stream({}, c.config, [](CaptureThread&) {});
    EXPECT_EQ(stream.add_stream_output(c.with_output ? output : nullptr, c.type, queue), c.error)
        << c.name;
  }
  ThreadedCaptureStream stream({}, config_of(16384, 2), [](CaptureThread&) {});
  EXPECT_EQ(stream.add_stream_output(output, kOutputScreen, queue), std::nullopt);
  EXPECT_EQ(stream.add_stream_output(output, kOutputScreen, queue),
            "the stream already has a screen output");
}

TEST(ThreadedCaptureStream, StartsOnceWithAnOutputAndDeliversOnItsQueue) {
  auto output = std::make_shared<Recorder>();
  auto queue = std::make_shared<SerialQueue>("test.output");
  ThreadedCaptureStream stream({}, config_of(64, 48), [](CaptureThread& thread) {
    if (!thread.ready()) return;
    auto pool = thread.make_pool();
    thread.send(pool->take(), 1);
    thread.send(pool->take(), 2);
    thread.end(StreamEnd::display_changed);
  });
  Started first, second;
  stream.start_capture(std::ref(first));
  EXPECT_EQ(first.result, "the stream has no output");

  ASSERT_EQ(stream.add_stream_output(output, kOutputScreen, queue), std::nullopt);
  Started started;
  stream.start_capture(std::ref(started));
  ASSERT_TRUE(wait_for(started.mutex, started.cv, [&] { return started.calls == 1; }));
  EXPECT_EQ(started.result, std::nullopt);
  stream.start_capture(std::ref(second));
  EXPECT_EQ(second.result, "the stream was already started");

  ASSERT_TRUE(wait_for(output->mutex, output->cv, [&] { return output->ended.has_value(); }));
  std::lock_guard lock(output->mutex);
  EXPECT_EQ(output->times, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(output->ended, StreamEnd::display_changed);
}

// The shortest time between two frames, as the loop gets it: rounded up, so that frames one
// interval apart never put more of them in a second than the rate.
TEST(ThreadedCaptureStream, TheFrameIntervalNeverExceedsTheRate) {
  const struct {
    MediaTime minimum;
    int64_t ns;
  } cases[] = {{MediaTime::make(1, 30), 33'333'334},
               {MediaTime::make(1, 60), 16'666'667},
               {MediaTime::make(1, 25), 40'000'000},
               {MediaTime::make(3, 1000), 3'000'000},
               {MediaTime{}, 16'666'667}};
  for (const auto& c : cases) {
    auto config = config_of(64, 48);
    config.minimum_frame_interval = c.minimum;
    std::promise<int64_t> seen;
    ThreadedCaptureStream stream({}, config, [&](CaptureThread& thread) {
      seen.set_value(thread.interval_ns());
      (void)thread.ready();
    });
    ASSERT_EQ(stream.add_stream_output(std::make_shared<Recorder>(), kOutputScreen,
                                       std::make_shared<SerialQueue>("test.output")),
              std::nullopt);
    stream.start_capture([](std::optional<Error>) {});
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.ns) << c.minimum.value << "/" << c.minimum.timescale;
  }
}

TEST(ThreadedCaptureStream, AStopWakesTheLoopAndAStopBeforeItIsReadyReportsNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // never written: the loop waits on it until woken
  auto output = std::make_shared<Recorder>();
  auto queue = std::make_shared<SerialQueue>("test.output");
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Started started;
  {
    ThreadedCaptureStream stream({}, config_of(64, 48), [&, finished](CaptureThread& thread) {
      if (!thread.ready()) return;
      while (!thread.stopping()) thread.wait(fds[0], int64_t{60} * 1'000'000'000);
      *finished = true;
    });
    ASSERT_EQ(stream.add_stream_output(output, kOutputScreen, queue), std::nullopt);
    stream.start_capture(std::ref(started));
    ASSERT_TRUE(wait_for(started.mutex, started.cv, [&] { return started.calls == 1; }));
  }
  for (int i = 0; i < 1000 && !*finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*finished);

  // Stopped before the loop got ready: the start reports nothing, the loop ends.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<std::atomic<int>>(-1);
  Started never;
  {
    ThreadedCaptureStream stream({}, config_of(64, 48), [gate, ready](CaptureThread& thread) {
      while (!*gate) std::this_thread::sleep_for(1ms);
      *ready = thread.ready() ? 1 : 0;
    });
    ASSERT_EQ(stream.add_stream_output(output, kOutputScreen, queue), std::nullopt);
    stream.start_capture(std::ref(never));
    stream.stop_capture();
    *gate = true;
  }
  for (int i = 0; i < 1000 && *ready < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*ready, 0);
  std::lock_guard lock(never.mutex);
  EXPECT_EQ(never.calls, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(ThreadedCaptureStream, AStopRaisesTheFlagThatALongStartStepWatches) {
  // A loop blocked in a step of its own (a dialog that waits for the person) watches the
  // stop flag and gives up once the stream is stopped.
  auto output = std::make_shared<Recorder>();
  auto queue = std::make_shared<SerialQueue>("test.output");
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto clear_at_entry = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<std::atomic<bool>>(false);
  ThreadedCaptureStream stream({}, config_of(64, 48),
                               [entered, clear_at_entry, seen](CaptureThread& thread) {
                                 const std::atomic<bool>* stop = thread.stop_flag();
                                 *clear_at_entry = !stop->load();
                                 *entered = true;
                                 for (int i = 0; i < 20'000 && !stop->load(); ++i)
                                   std::this_thread::sleep_for(1ms);
                                 *seen = stop->load();
                                 thread.fail("given up");
                               });
  ASSERT_EQ(stream.add_stream_output(output, kOutputScreen, queue), std::nullopt);
  Started started;
  stream.start_capture(std::ref(started));
  for (int i = 0; i < 1000 && !*entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*entered);
  stream.stop_capture();
  ASSERT_TRUE(wait_for(started.mutex, started.cv, [&] { return started.calls == 1; }));
  EXPECT_EQ(started.result, "given up");
  EXPECT_TRUE(*clear_at_entry);
  EXPECT_TRUE(*seen);
}

TEST(RepeatRequest, AsksOnceAfterTheFlagWasClearAndAgainOnlyAfterAWhile) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RepeatRequest repeat(flag);
  constexpr int64_t ms = 1'000'000;
  EXPECT_FALSE(repeat.look());
  EXPECT_FALSE(repeat.due(0));

  *flag = true;
  EXPECT_TRUE(repeat.look());
  EXPECT_TRUE(repeat.due(10 * ms));
  repeat.sent(10 * ms);
  repeat.look();
  EXPECT_FALSE(repeat.due(20 * ms));  // still set: not at every interval
  EXPECT_TRUE(repeat.due(260 * ms));  // but again after a while
  *flag = false;
  repeat.look();
  EXPECT_FALSE(repeat.due(30 * ms));
  *flag = true;
  repeat.look();
  EXPECT_TRUE(repeat.due(30 * ms));  // set anew: at once

  RepeatRequest without(nullptr);
  EXPECT_FALSE(without.look());
  EXPECT_FALSE(without.due(0));
}

}  // namespace
}  // namespace nivra::platform

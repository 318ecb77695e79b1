// The X11 backend's connections when their X server goes away and another one takes its
// place: every call returns, and the next ones work on the new server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/events.h"
#include "platform/power.h"
#include "platform/queue.h"
#include "platform/x11/x11.h"
#include "platform/xserver/xvfb.h"

namespace nivra::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Runs `work` on its own thread and waits for it at most `limit`. A call that does not come
// back is a hang: the test fails and the process ends, since the stuck thread cannot be
// joined.
void within(std::chrono::seconds limit, const char* what, std::function<void()> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    work();
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  if (!shared->done_cv.wait_for(lock, limit, [&] { return shared->done; })) {
    ADD_FAILURE() << what << " did not return within " << limit.count() << " s";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

class CountingOutput final : public StreamOutput {
 public:
  void stream_did_output(const SampleBuffer& sample, int64_t) override {
    if (!sample.image) return;
    std::lock_guard lock(mutex_);
    ++frames_;
    cv_.notify_all();
  }
  bool wait_for_frames(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return frames_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int frames_ = 0;
};

struct RunningCapture {
  std::unique_ptr<CaptureStream> stream;
  std::shared_ptr<CountingOutput> output = std::make_shared<CountingOutput>();
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("restart-test");
};

// A capture of the server's first display, started; nothing when it could not start.
std::optional<RunningCapture> start_capture(ScreenCapturePlatform& platform) {
  std::optional<ShareableContent> content;
  within(10s, "get_shareable_content", [&] {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    platform.get_shareable_content([&](std::optional<ShareableContent> c, std::optional<Error>) {
      std::lock_guard lock(mutex);
      content = std::move(c);
      answered = true;
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answered; });
  });
  if (!content || content->displays.empty()) return std::nullopt;
  const ShareableDisplay display = content->displays.front();
  StreamConfiguration config;
  config.width = static_cast<uint64_t>(display.width);
  config.height = static_cast<uint64_t>(display.height);
  RunningCapture running;
  running.stream = platform.make_stream(ContentFilter{display, {}}, config);
  if (running.stream->add_stream_output(running.output, kOutputScreen, running.queue))
    return std::nullopt;
  auto started = std::make_shared<std::optional<std::optional<Error>>>();
  auto mutex = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  running.stream->start_capture([=](std::optional<Error> error) {
    std::lock_guard lock(*mutex);
    *started = std::move(error);
    cv->notify_all();
  });
  std::unique_lock lock(*mutex);
  if (!cv->wait_for(lock, 10s, [&] { return started->has_value(); }) || started->value()) {
    return std::nullopt;
  }
  return running;
}

Event mouse_move(double x, double y) {
  Event e;
  e.type = EventType::MouseMoved;
  e.location = Point{x, y};
  return e;
}

// The user-activity call, the input poster and a running capture all hold connections to the
// server when it is killed. Several threads then use them at once (each meets the broken
// connection), a new server starts, and everything works again on it.
TEST(X11ServerRestartTest, ConnectionsRecoverWhenTheServerIsReplaced) {
  auto first = std::make_unique<xserver::Xvfb>(320, 240, std::vector<xserver::MonitorSpec>{});
  ASSERT_TRUE(first->error().empty()) << first->error();

  auto power = make_power_manager();
  auto poster = make_event_poster();
  auto capture = make_screen_capture();
  uint32_t assertion = 0;
  within(10s, "declare_user_activity", [&] {
    EXPECT_TRUE(power->declare_user_activity("test", UserActiveType::Remote, &assertion).ok());
  });
  within(10s, "post", [&] { poster->post(mouse_move(10, 10)); });
  // These two are left alone while no server runs: their first calls on the new server are
  // the ones that find the old connections gone.
  auto quiet_power = make_power_manager();
  auto quiet_poster = make_event_poster();
  within(10s, "first use", [&] {
    EXPECT_TRUE(
        quiet_power->declare_user_activity("test", UserActiveType::Remote, &assertion).ok());
    quiet_poster->post(mouse_move(20, 20));
  });
  auto old_capture = start_capture(*capture);
  ASSERT_TRUE(old_capture);
  ASSERT_TRUE(old_capture->output->wait_for_frames(1, 10s));

  first.reset();  // kills the server under every held connection

  // Several threads meet the broken connections together.
  within(20s, "use after the server went away", [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          (void)power->declare_user_activity("test", UserActiveType::Remote, &assertion);
          poster->post(mouse_move(i, round));
          (void)poster->display_bounds(1);
        }
      });
    }
    for (auto& t : threads) t.join();
  });

  xserver::Xvfb second(320, 240, {});
  ASSERT_TRUE(second.error().empty()) << second.error();
  // The first calls on the new server already work: the connection to the old one is found
  // gone on the way and replaced.
  std::vector<Monitor> now;
  within(10s, "monitors", [&] {
    auto opened = open_display(kRandr);
    ASSERT_TRUE(opened.display) << opened.error;
    now = monitors(opened.display.get());
  });
  ASSERT_FALSE(now.empty());
  within(10s, "display_bounds",
         [&] { EXPECT_EQ(quiet_poster->display_bounds(now.front().id).width, 320); });
  within(10s, "declare_user_activity", [&] {
    EXPECT_TRUE(
        quiet_power->declare_user_activity("test", UserActiveType::Remote, &assertion).ok());
  });
  within(20s, "use on the new server", [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          EXPECT_TRUE(
              power->declare_user_activity("test", UserActiveType::Remote, &assertion).ok());
          poster->post(mouse_move(i, round));
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  auto new_capture = start_capture(*capture);
  ASSERT_TRUE(new_capture);
  EXPECT_TRUE(new_capture->output->wait_for_frames(1, 10s));

  within(10s, "stop_capture", [&] {
    old_capture->stream->stop_capture();
    new_capture->stream->stop_capture();
  });
}

// A failure says what to do next: a display that went away needs a new stream (start again),
// a server that is not there (yet) may be there later.
TEST(X11ServerRestartTest, FailuresTellWhetherToStartAgain) {
  auto server = std::make_unique<xserver::Xvfb>(320, 240, std::vector<xserver::MonitorSpec>{});
  ASSERT_TRUE(server->error().empty()) << server->error();
  auto capture = make_screen_capture();
  StreamConfiguration config;
  config.width = 320;
  config.height = 240;
  auto stream = capture->make_stream(ContentFilter{ShareableDisplay{999, 320, 240}, {}}, config);
  auto queue = std::make_shared<SerialQueue>("restart-test");
  ASSERT_EQ(stream->add_stream_output(std::make_shared<CountingOutput>(), kOutputScreen, queue),
            std::nullopt);
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::optional<Error>> started;
  stream->start_capture([&](std::optional<Error> error) {
    std::lock_guard lock(mutex);
    started = std::move(error);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return started.has_value(); }));
  }
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ(**started, start_again_error("the display is not available"));
  within(10s, "stop_capture", [&] { stream->stop_capture(); });
  stream.reset();

  server.reset();
  auto power = make_power_manager();
  uint32_t assertion = 0;
  auto declared = power->declare_user_activity("test", UserActiveType::Remote, &assertion);
  ASSERT_FALSE(declared.ok());
  EXPECT_TRUE(declared.error().temporary()) << declared.error();
  EXPECT_TRUE(declared.error().status.has_value());

  auto opened = open_display(kCapture);
  ASSERT_FALSE(opened.display);
  EXPECT_TRUE(opened.error.temporary()) << opened.error;
  EXPECT_NE(opened.error.text.find("could not be opened"), std::string::npos) << opened.error;
}

}  // namespace
}  // namespace nivra::platform::x11

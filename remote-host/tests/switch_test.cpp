// The display switch when displays go away, and the start without a screen, with the
// platform's screen, compression, input and power doubles.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/compression.h"
#include "platform/display.h"
#include "platform/events.h"
#include "platform/fake/fakes.h"
#include "platform/power.h"
#include "platform/testing/backends.h"
#include "remote-host/lib.h"
#include "remote-host/tests/support.h"
#include "rt/rt.h"

namespace nivra::remote_host {
namespace {

namespace fake = nivra::platform::fake;
using namespace std::chrono_literals;
using testing::Events;
using testing::FakePeer;
using testing::json;

class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    screens_->content = nivra::platform::ShareableContent{{{1, 800, 600}, {2, 1024, 768}}};
    nivra::platform::use_screen_capture_for_testing(screens_);
    nivra::platform::use_video_compression_for_testing(compression_);
    poster_->bounds[1] = {0, 0, 800, 600};
    poster_->bounds[2] = {800, 0, 1024, 768};
    nivra::platform::use_event_poster_for_testing(poster_);
    nivra::platform::use_power_manager_for_testing(std::make_shared<fake::FakePower>());
    nivra::platform::use_clipboard_for_testing(std::make_shared<testing::MemoryClipboard>());
  }
  void TearDown() override {
    stop_->store(true);
    if (loop_.valid()) (void)loop_.join();
    nivra::platform::use_screen_capture_for_testing(nullptr);
    nivra::platform::use_video_compression_for_testing(nullptr);
    nivra::platform::use_event_poster_for_testing(nullptr);
    nivra::platform::use_power_manager_for_testing(nullptr);
    nivra::platform::use_clipboard_for_testing(nullptr);
  }
  void start(bool control = true) {
    auto session = Session::new_(events_.callback());
    loop_ =
        rt::spawn([=, this] { return run(session, peer_.channel, peer_.video, stop_, control); });
  }
  // Waits until `pred` holds, at most `limit`.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<fake::FakeScreenCapture> screens_ = std::make_shared<fake::FakeScreenCapture>();
  std::shared_ptr<fake::RecordingPoster> poster_ = std::make_shared<fake::RecordingPoster>();
  std::shared_ptr<fake::FakeCompression> compression_ = std::make_shared<fake::FakeCompression>();
  FakePeer peer_;
  Events events_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  rt::Task<std::string> loop_;
};

TEST_F(Switch, AskingForADisplayThatWentAwayTellsTheDisplaysThereAreNow) {
  start();
  ASSERT_EQ(peer_.wait_sent("displays").size(), 1u);
  screens_->content = nivra::platform::ShareableContent{{{1, 800, 600}}};  // 2 is gone
  peer_.send({{"t", "display"}, {"id", 2}});
  auto displays = peer_.wait_sent("displays", 2);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1], (json{{"t", "displays"},
                               {"list", json::array({{{"id", 1}, {"w", 800}, {"h", 600}}})},
                               {"current", 1}}));
  // The shown display's stream goes on untouched.
  EXPECT_EQ(screens_->streams().size(), 1u);
  EXPECT_EQ(peer_.sent_of("screen").size(), 1u);
  EXPECT_TRUE(peer_.sent_of("bye").empty());
  EXPECT_FALSE(loop_.finished());
}

TEST_F(Switch, WhenNeitherDisplayOpensTheViewerHearsWhyAndTheLoopEnds) {
  start();
  ASSERT_EQ(peer_.wait_sent("displays").size(), 1u);
  screens_->start_error = nivra::platform::Error(std::string("the capture is busy"));
  peer_.send({{"t", "display"}, {"id", 2}});
  auto reason = loop_.join();
  loop_ = {};
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("the capture is busy"), std::string::npos) << *reason;
  EXPECT_TRUE(stop_->load());
  auto byes = peer_.sent_of("bye");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0], (json{{"t", "bye"}, {"reason", *reason}}));
}

// Key frame, quality and picture requests reach the running encoder: each asks for a key
// frame with the next picture, and the bit rate follows the level (capped at 2) and relay.
TEST_F(Switch, KeyFrameQualityAndPictureRequestsActOnTheEncoder) {
  start();
  ASSERT_EQ(peer_.wait_sent("displays").size(), 1u);
  auto record = screens_->streams().back();
  auto session = compression_->sessions().back();
  auto picture = std::make_shared<nivra::platform::PixelBuffer>(800, 600);
  int64_t frame = 0;
  // Delivers one picture and gives whether it was encoded as a forced key frame.
  auto next_forced = [&] {
    size_t before;
    {
      std::lock_guard g(session->mutex);
      before = session->forced.size();
    }
    EXPECT_TRUE(record->deliver({picture, nivra::platform::MediaTime::make(frame++, 30)}));
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard g(session->mutex);
        if (session->forced.size() > before) return bool(session->forced[before]);
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the picture was not encoded";
    return false;
  };
  auto last_bitrate = [&] {
    std::lock_guard g(session->mutex);
    for (auto it = session->properties.rbegin(); it != session->properties.rend(); ++it)
      if (it->first == nivra::platform::CompressionProperty::AverageBitRate)
        return std::get<int32_t>(it->second);
    return int32_t{-1};
  };
  EXPECT_TRUE(next_forced());  // the first picture
  EXPECT_FALSE(next_forced());
  EXPECT_EQ(last_bitrate(), 4000000);

  struct Case {
    json msg;
    int32_t bitrate;
  } cases[] = {
      {{{"t", "keyframe"}}, 4000000},
      {{{"t", "picture"}, {"level", 7}}, 8000000},
      {{{"t", "picture"}, {"level", 0}}, 1500000},
      {{{"t", "picture"}, {"level", 2}}, 8000000},
      {{{"t", "quality"}, {"relay", true}}, 2000000},
      {{{"t", "picture"}, {"level", 0}}, 1500000},
      {{{"t", "quality"}, {"relay", false}}, 1500000},
  };
  for (const auto& c : cases) {
    peer_.send(c.msg);
    peer_.send({{"t", "chat"}, {"text", c.msg.dump()}});
    ASSERT_TRUE(events_.wait([&](const auto& evs) {
      return !evs.empty() && std::holds_alternative<host_event::Chat>(evs.back()) &&
             std::get<host_event::Chat>(evs.back()).text == c.msg.dump();
    })) << c.msg;
    EXPECT_EQ(last_bitrate(), c.bitrate) << c.msg;
    EXPECT_TRUE(next_forced()) << c.msg;
    EXPECT_FALSE(next_forced()) << c.msg;
  }
}

// The desktop's dialog may hold the start of the screen for minutes. A viewer that leaves, or the
// person at this computer who ends the session, meanwhile ends it at once, and the start is
// given up (which withdraws the dialog).
TEST_F(Switch, ASessionEndedWhileTheDesktopsDialogWaitsEndsAtOnceAndGivesUpTheScreen) {
  screens_->start_answer = fake::Answer::Silent;
  screens_->dialog_allowance = 20s;  // minutes on a real desktop
  for (bool viewer_left : {true, false}) {
    SCOPED_TRACE(viewer_left ? "the viewer left" : "the person ended the session");
    FakePeer peer;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto session = Session::new_(events_.callback());
    const size_t before = screens_->streams().size();
    auto loop =
        rt::spawn([=, &peer] { return run(session, peer.channel, peer.video, stop, true); });
    ASSERT_TRUE(eventually([&] { return screens_->streams().size() > before; }, 5s))
        << "the screen's start was not asked for";
    std::this_thread::sleep_for(200ms);  // the start waits for its answer
    if (viewer_left) {
      peer.close();
    } else {
      stop->store(true);
    }
    EXPECT_TRUE(eventually([&] { return loop.finished(); }, 3s)) << "the session went on";
    auto reason = loop.join();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "the session ended");
    auto record = screens_->streams().back();
    std::lock_guard g(record->mutex);
    EXPECT_TRUE(record->stopped) << "the screen's start was not given up";
    EXPECT_TRUE(peer.sent().empty());
  }
}

// A desktop that grants input together with the screen is asked for input only when the
// person allowed control, also when the stream starts again for another display.
TEST_F(Switch, TheScreenIsAskedForWithInputOnlyWhenControlIsAllowed) {
  for (bool control : {false, true}) {
    SCOPED_TRACE(control ? "control" : "view only");
    FakePeer peer;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto session = Session::new_(events_.callback());
    const size_t before = screens_->streams().size();
    auto loop =
        rt::spawn([=, &peer] { return run(session, peer.channel, peer.video, stop, control); });
    ASSERT_EQ(peer.wait_sent("displays").size(), 1u);
    peer.send({{"t", "display"}, {"id", 2}});
    ASSERT_EQ(peer.wait_sent("displays", 2).size(), 2u);
    auto streams = screens_->streams();
    ASSERT_EQ(streams.size(), before + 2);
    for (size_t i = before; i < streams.size(); ++i) {
      EXPECT_EQ(streams[i]->config.with_input, control);
    }
    stop->store(true);
    (void)loop.join();
  }
}

// Once the desktop stops taking input, the viewer hears why and that input is over, and so
// does the owner, once; later pointer and keys post nothing, while the rest of the session
// goes on.
TEST_F(Switch, InputThatTheDesktopStopsTakingEndsWithAReasonForTheViewerAndTheOwner) {
  poster_->fail_with = nivra::platform::Error(nivra::platform::ErrorKind::StartAgain,
                                              "this desktop stopped taking input");
  start();
  ASSERT_EQ(peer_.wait_sent("displays").size(), 1u);
  peer_.send({{"t", "move"}, {"x", 0.5}, {"y", 0.5}});
  auto modes = peer_.wait_sent("mode", 2);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(
      modes[1],
      (json{{"t", "mode"}, {"control", false}, {"reason", "this desktop stopped taking input"}}));
  peer_.send({{"t", "move"}, {"x", 0.25}, {"y", 0.5}});
  peer_.send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  peer_.send({{"t", "chat"}, {"text", "still here"}});
  ASSERT_TRUE(events_.wait([](const auto& evs) {
    return !evs.empty() && std::holds_alternative<host_event::Chat>(evs.back());
  }));
  EXPECT_EQ(poster_->failed, 1);
  EXPECT_EQ(peer_.sent_of("mode").size(), 2u);
  auto ended = events_.of<host_event::ControlEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->reason, "this desktop stopped taking input");
  EXPECT_EQ(events_.size(), 2u);  // the end of control, then the chat line
  EXPECT_FALSE(loop_.finished());
}

// A desktop portal takes input through the session of the screen's stream: keys and buttons
// still held are let go of while that stream runs, before a switch or the end stops it.
TEST_F(Switch, HeldInputIsLetGoOfBeforeTheStreamThatCarriesItStops) {
  // Records each event with which of the streams made so far had stopped.
  class StreamWatchingPoster final : public nivra::platform::EventPoster {
   public:
    explicit StreamWatchingPoster(std::shared_ptr<fake::FakeScreenCapture> screens)
        : screens_(std::move(screens)) {}
    nivra::platform::Rect display_bounds(uint32_t) override { return {0, 0, 800, 600}; }
    void post(const nivra::platform::Event& event) override {
      std::vector<bool> stopped;
      for (const auto& stream : screens_->streams()) {
        std::lock_guard g(stream->mutex);
        stopped.push_back(stream->stopped);
      }
      std::lock_guard mine(mutex);
      posted.emplace_back(event.type, std::move(stopped));
    }
    std::mutex mutex;
    std::vector<std::pair<nivra::platform::EventType, std::vector<bool>>> posted;

   private:
    std::shared_ptr<fake::FakeScreenCapture> screens_;
  };
  auto poster = std::make_shared<StreamWatchingPoster>(screens_);
  nivra::platform::use_event_poster_for_testing(poster);
  using nivra::platform::EventType;
  // The release of `up` came while the stream that ran at its press still ran.
  auto released_in_time = [&](EventType down, EventType up) {
    std::lock_guard g(poster->mutex);
    std::optional<size_t> running;
    for (const auto& [type, stopped] : poster->posted) {
      if (type == down) running = stopped.size() - 1;
      if (type == up && running) return !stopped.at(*running);
    }
    return false;
  };

  start();
  ASSERT_EQ(peer_.wait_sent("displays").size(), 1u);
  peer_.send({{"t", "key"}, {"code", "KeyA"}, {"down", true}});
  peer_.send({{"t", "display"}, {"id", 2}});
  ASSERT_EQ(peer_.wait_sent("displays", 2).size(), 2u);
  EXPECT_TRUE(released_in_time(EventType::KeyDown, EventType::KeyUp))
      << "the key was let go of too late";

  peer_.send({{"t", "down"}, {"x", 0.5}, {"y", 0.5}, {"b", 0}});
  peer_.send({{"t", "chat"}, {"text", "pressed"}});
  ASSERT_TRUE(events_.wait([](const auto& evs) { return !evs.empty(); }));
  stop_->store(true);
  (void)loop_.join();
  loop_ = {};
  EXPECT_TRUE(released_in_time(EventType::LeftMouseDown, EventType::LeftMouseUp))
      << "the button was let go of too late";
}

TEST_F(Switch, AScreenThatCannotOpenEndsTheSessionBeforeAnyGreeting) {
  screens_->content = std::nullopt;
  screens_->content_error = "declined";
  start();
  auto reason = loop_.join();
  loop_ = {};
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("the screen cannot be captured (declined)", 0), 0u) << *reason;
  EXPECT_TRUE(peer_.sent().empty());
  std::lock_guard g(peer_.track->mutex_);
  EXPECT_TRUE(peer_.track->written.empty());
}

// The shown display changes under the stream: the stream starts again on the display's new
// geometry, or on the first display when it went away, and the viewer hears of the new
// picture and the displays there are now.
TEST_F(Switch, TheStreamFollowsTheShownDisplayWhenItChangesOrGoes) {
  using nivra::platform::StreamEnd;
  start();
  ASSERT_EQ(peer_.wait_sent("displays").size(), 1u);
  ASSERT_EQ(screens_->streams().size(), 1u);
  peer_.send({{"t", "display"}, {"id", 2}});
  ASSERT_EQ(peer_.wait_sent("displays", 2).size(), 2u);

  // Display 2 becomes smaller.
  screens_->content = nivra::platform::ShareableContent{{{1, 800, 600}, {2, 640, 480}}};
  screens_->streams().back()->output->stream_did_stop(StreamEnd::display_changed);
  auto displays = peer_.wait_sent("displays", 3, 10s);
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[2]["current"], 2);
  EXPECT_EQ(displays[2]["list"][1], (json{{"id", 2}, {"w", 640}, {"h", 480}}));
  EXPECT_EQ(peer_.sent_of("screen").back(), (json{{"t", "screen"}, {"w", 640}, {"h", 480}}));
  EXPECT_EQ(screens_->streams().back()->filter.display.display_id, 2u);
  EXPECT_EQ(screens_->streams().back()->config.width, 640u);

  // Display 2 goes away: the first display is shown.
  screens_->content = nivra::platform::ShareableContent{{{1, 800, 600}}};
  screens_->streams().back()->output->stream_did_stop(StreamEnd::display_gone);
  displays = peer_.wait_sent("displays", 4, 10s);
  ASSERT_EQ(displays.size(), 4u);
  EXPECT_EQ(displays[3]["current"], 1);
  EXPECT_EQ(displays[3]["list"].size(), 1u);
  EXPECT_EQ(peer_.sent_of("screen").back(), (json{{"t", "screen"}, {"w", 800}, {"h", 600}}));
  EXPECT_EQ(screens_->streams().back()->filter.display.display_id, 1u);
  EXPECT_TRUE(peer_.sent_of("bye").empty());
  EXPECT_FALSE(loop_.finished());

  // And when nothing is left to show, the viewer hears why and the session ends.
  screens_->content = nivra::platform::ShareableContent{};
  screens_->streams().back()->output->stream_did_stop(StreamEnd::display_gone);
  auto reason = loop_.join();
  loop_ = {};
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "that display is not there any more");
  auto byes = peer_.sent_of("bye");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0], (json{{"t", "bye"}, {"reason", *reason}}));
}

}  // namespace
}  // namespace nivra::remote_host

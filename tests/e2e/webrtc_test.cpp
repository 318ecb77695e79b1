// The WebRTC stack against a real browser: headless Chromium offers, the stack answers with
// an H.264 track, the viewer's data channel carries messages both ways, and the browser
// decodes the frames written to the track.
#define GST_USE_UNSTABLE_API 1

#include "platform/webrtc.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "platform/gst/testing.h"
#include "platform/gst/tests/resources.h"
#include "remote/sdp.h"
#include "remote/video.h"
#include "tests/e2e/clip_checks.h"
#include "tests/e2e/h264_clip.h"
#include "tests/e2e/viewer_process.h"

namespace nivra::platform::webrtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Waits on a condition of shared state, for tests.
template <typename Pred>
bool wait_for(std::mutex& mu, std::condition_variable& cv, std::chrono::milliseconds limit,
              Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, pred);
}

class ChannelEvents : public DataChannelEvents {
 public:
  void on_open() override {
    {
      std::lock_guard lock(mu);
      opened = true;
      cv.notify_all();
    }
    if (when_open) when_open();
  }
  void on_message(std::vector<std::uint8_t> data, bool text) override {
    std::lock_guard lock(mu);
    if (closed > 0) ++after_close;
    messages.emplace_back(std::string(data.begin(), data.end()), text);
    cv.notify_all();
  }
  void on_closed() override {
    std::lock_guard lock(mu);
    ++closed;
    cv.notify_all();
  }

  // The next message (bytes, text flag), none after the limit.
  std::optional<std::pair<std::string, bool>> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return !messages.empty(); })) return std::nullopt;
    auto m = messages.front();
    messages.pop_front();
    return m;
  }

  std::function<void()> when_open;  // run on the stack's thread, as the channel opens
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  int closed = 0;
  int after_close = 0;  // messages reported after the close
  std::deque<std::pair<std::string, bool>> messages;
};

class Events : public PeerEvents {
 public:
  void on_gathering_state(GatheringState s) override {
    std::lock_guard lock(mu);
    if (s == GatheringState::Complete) gathered = true;
    cv.notify_all();
  }
  void on_connection_state(PeerState s) override {
    std::lock_guard lock(mu);
    states.push_back(s);
    cv.notify_all();
  }
  void on_data_channel(std::shared_ptr<DataChannel> ch) override {
    std::lock_guard lock(mu);
    channels.push_back(std::move(ch));
    cv.notify_all();
  }

  std::shared_ptr<DataChannel> first_channel(std::chrono::milliseconds limit) {
    return channel_at(0, limit);
  }

  // The viewer's channel number `i` (0 is the first), none when it did not come in time.
  std::shared_ptr<DataChannel> channel_at(std::size_t i, std::chrono::milliseconds limit) {
    if (!wait_for(mu, cv, limit, [&] { return channels.size() > i; })) return nullptr;
    std::lock_guard lock(mu);
    return channels[i];
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gathered = false;
  std::vector<PeerState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
};

std::vector<std::vector<std::uint8_t>> make_h264(int frames) {
  std::string why;
  auto clip = e2e::make_h264(frames, kWidth, kHeight, &why);
  if (clip.empty()) ADD_FAILURE() << "encoder pipeline: " << why;
  return clip;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct Session {
  e2e::ViewerProcess viewer;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<PeerConnection> pc;
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<ChannelEvents> channel_events = std::make_shared<ChannelEvents>();
  std::string offer_sdp;
  std::string answer_sdp;
  std::uint32_t ssrc = std::random_device{}();

  // Offer from the browser, answer from the stack, data channel open. Fails the test
  // (fatally for the caller) when a step fails.
  void connect(const std::string& video) {
    ASSERT_EQ(viewer.start({"--video=" + video}), "");
    auto offer = viewer.next_of("offer", 30s);
    ASSERT_TRUE(offer) << "the viewer made no offer";
    offer_sdp = (*offer)["offer"]["sdp"].get<std::string>();
    ASSERT_EQ((*offer)["offer"]["type"], "offer");

    auto made = create_peer_connection(PeerConfig{}, events);
    ASSERT_TRUE(made) << made.error();
    pc = std::move(*made);
    auto remote = pc->set_remote_description({"offer", offer_sdp});
    ASSERT_TRUE(remote) << remote.error();
    // The codec and the answer's finishing as the layer above does them.
    auto choice = remote::sdp::choose_h264(offer_sdp);
    auto engine = remote::video::media_engine();
    ASSERT_TRUE(engine);
    std::optional<H264Codec> codec;
    if (choice) codec = remote::video::track_codec(*engine, *choice);
    auto t = pc->add_h264_track({"nivra-screen", "screen", ssrc, codec, std::nullopt});
    ASSERT_TRUE(t) << t.error();
    track = *t;
    auto answer = pc->create_answer();
    ASSERT_TRUE(answer) << answer.error();
    answer->sdp = remote::sdp::finish_answer(answer->sdp, ssrc, "nivra-screen", "screen", choice);
    EXPECT_EQ(answer->type, "answer");
    auto local = pc->set_local_description(*answer);
    ASSERT_TRUE(local) << local.error();
    EXPECT_TRUE(pc->wait_gathering_complete(10s)) << "ICE gathering did not complete";
    auto desc = pc->local_description();
    ASSERT_TRUE(desc);
    answer_sdp = desc->sdp;
    EXPECT_NE(answer_sdp.find("a=candidate:"), std::string::npos) << answer_sdp;
    ASSERT_TRUE(
        viewer.send({{"type", "answer"}, {"answer", {{"type", desc->type}, {"sdp", desc->sdp}}}}));

    channel = events->first_channel(20s);
    ASSERT_TRUE(channel) << "the viewer's data channel did not arrive";
    EXPECT_EQ(channel->label(), "control");
    channel->set_events(channel_events);
    ASSERT_TRUE(wait_for(channel_events->mu, channel_events->cv, 20s, [&] {
      return channel_events->opened;
    })) << "the data channel did not open";
    ASSERT_TRUE(viewer.next_of("open", 20s)) << "the viewer saw no open channel";
  }

  // Messages both ways: binary and text from here, text and binary from the viewer.
  void exchange_messages() {
    const std::string binary("\x00\x01\x7f\x80\xff{\"t\":\"x\"}", 14);
    ASSERT_TRUE(channel->send(bytes_of(binary)));
    auto m = viewer.next_of("message", 10s);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->contains("binary")) << m->dump();
    EXPECT_EQ(base::unb64((*m)["binary"].get<std::string>()), bytes_of(binary));

    ASSERT_TRUE(channel->send_text("hello, viewer"));
    m = viewer.next_of("message", 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m).value("text", ""), "hello, viewer");

    ASSERT_TRUE(viewer.send({{"type", "send"}, {"text", "héllo, host"}}));
    auto got = channel_events->next(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "héllo, host");
    EXPECT_TRUE(got->second);

    // A text message is all of its bytes, a NUL character included.
    const std::string with_nul("before\0after", 12);
    ASSERT_TRUE(viewer.send({{"type", "send"}, {"text", with_nul}}));
    got = channel_events->next(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, with_nul);
    EXPECT_TRUE(got->second);

    const std::string from_viewer("\xff\x00\x10 bytes", 9);
    ASSERT_TRUE(viewer.send({{"type", "send"}, {"binary", base::b64(from_viewer)}}));
    got = channel_events->next(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, from_viewer);
    EXPECT_FALSE(got->second);

    // A file piece's size, both ways, in order after a short message.
    std::string piece(64 * 1024, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + i / 256);
    ASSERT_TRUE(channel->send(bytes_of(piece)));
    ASSERT_TRUE(channel->send(bytes_of("after")));
    m = viewer.next_of("message", 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(base::unb64((*m).value("binary", "")), bytes_of(piece));
    m = viewer.next_of("message", 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(base::unb64((*m).value("binary", "")), bytes_of("after"));
    ASSERT_TRUE(viewer.send({{"type", "send"}, {"binary", base::b64(piece)}}));
    got = channel_events->next(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, piece);

    auto buffered = channel->buffered_amount();
    ASSERT_TRUE(buffered) << buffered.error();
  }

  ~Session() {
    viewer.stop();
    if (pc) pc->close();
  }
};

class WebrtcE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(WebrtcE2e, BrowserDecodesTheTrackAndTheChannelCarriesBothKinds) {
  auto frames = make_h264(90);
  ASSERT_EQ(frames.size(), 90u);
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.connect("h264"));

  // The answer uses the viewer's number for its 42e01f mode-1 entry and names our stream.
  int pt = e2e::offered_h264_pt(s.offer_sdp);
  ASSERT_GE(pt, 0) << s.offer_sdp;
  ASSERT_TRUE(s.track->payload_type());
  EXPECT_EQ(*s.track->payload_type(), pt);
  EXPECT_NE(s.answer_sdp.find("a=rtpmap:" + std::to_string(pt) + " H264/90000"), std::string::npos)
      << s.answer_sdp;
  EXPECT_NE(s.answer_sdp.find("a=msid:nivra-screen screen"), std::string::npos) << s.answer_sdp;
  EXPECT_NE(s.answer_sdp.find("a=sendonly"), std::string::npos) << s.answer_sdp;
  EXPECT_NE(s.answer_sdp.find("a=rtcp-fb:" + std::to_string(pt) + " nack pli"), std::string::npos);
  EXPECT_NE(s.answer_sdp.find(std::to_string(s.ssrc)), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(s.exchange_messages());

  ASSERT_EQ(e2e::write_at_30fps(frames,
                                [&](const auto& au) {
                                  auto w =
                                      s.track->write(au, std::chrono::steady_clock::now(), 33ms);
                                  return w ? std::string() : "write: " + w.error().text;
                                }),
            "");
  ASSERT_NO_FATAL_FAILURE(e2e::expect_clip_decoded(s.viewer, kWidth, kHeight, pt));

  // The viewer closing its peer connection ends the channel's events here.
  ASSERT_TRUE(s.viewer.send({{"type", "close-peer"}}));
  EXPECT_TRUE(wait_for(s.channel_events->mu, s.channel_events->cv, 10s,
                       [&] { return s.channel_events->closed > 0; }));
  // (webrtcbin's connection state stays "connected" for a while: the channel's close is
  // what tells that the viewer has gone.)
  {
    std::lock_guard lock(s.events->mu);
    ASSERT_FALSE(s.events->states.empty());
    EXPECT_EQ(s.events->states.front(), PeerState::Connecting);
    EXPECT_NE(std::find(s.events->states.begin(), s.events->states.end(), PeerState::Connected),
              s.events->states.end());
  }

  // Closing the connection afterwards reports nothing more to the channel.
  s.pc->close();
  EXPECT_TRUE(wait_for(s.channel_events->mu, s.channel_events->cv, 5s,
                       [&] { return s.channel_events->closed > 0; }));
  EXPECT_EQ(s.channel_events->closed, 1);
  EXPECT_EQ(s.pc->state(), PeerState::Closed);
  EXPECT_FALSE(s.channel->send(bytes_of("late")));
}

// The answer tells the viewer how large a message this side takes whole (without the line a
// viewer may assume another size), and a message of exactly that size arrives whole, text or
// binary. GStreamer's SCTP receiver hands a longer message on in pieces of about 64 KiB, each
// as a message of its own, so the size is not larger.
TEST_F(WebrtcE2e, AnswerAdvertisesTheLargestMessageTakenWhole) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.connect("h264"));
  const auto at = s.answer_sdp.find("a=max-message-size:");
  ASSERT_NE(at, std::string::npos) << s.answer_sdp;
  const auto size = std::stoull(s.answer_sdp.substr(at + 19));
  EXPECT_EQ(size, remote::sdp::kMaxMessageSize);

  std::string text = "{\"t\":\"clip\",\"text\":\"";
  while (text.size() < size - 2) text += "\\\"";
  text.resize(size - 2);
  text += "\"}";
  ASSERT_TRUE(s.viewer.send({{"type", "send"}, {"text", text}}));
  auto got = s.channel_events->next(20s);
  ASSERT_TRUE(got) << "the long text did not arrive";
  EXPECT_EQ(got->first.size(), text.size());
  EXPECT_TRUE(got->first == text) << "the long text arrived changed";
  EXPECT_TRUE(got->second);

  std::string binary(size, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = static_cast<char>((i * 131) ^ (i >> 9));
  ASSERT_TRUE(s.viewer.send({{"type", "send"}, {"binary", base::b64(binary)}}));
  ASSERT_TRUE(s.viewer.send({{"type", "send"}, {"text", "after"}}));
  got = s.channel_events->next(20s);
  ASSERT_TRUE(got) << "the largest message did not arrive";
  EXPECT_EQ(got->first.size(), binary.size());
  EXPECT_TRUE(got->first == binary) << "the largest message arrived changed";
  EXPECT_FALSE(got->second);
  got = s.channel_events->next(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.substr(0, 16), "after");
}

// Closing from this side completes on the viewer's side, every time: its channel reaches
// "closed" (both directions of the channel's stream reset went through; a viewer whose
// channel stays "closing" never learns that the session is over) and its DTLS transport
// "closed" (the close alert arrived). (Chromium's connection itself reports "closed" only
// when the viewer closes it, which the viewer's page does once its channel has closed.)
TEST_F(WebrtcE2e, CloseFinishesOnTheViewersSide) {
  constexpr int kRounds = 5;
  auto frames = make_h264(10);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect("h264"));
    for (const auto& au : frames) {
      ASSERT_TRUE(s.track->write(au, std::chrono::steady_clock::now(), 33ms));
    }
    ASSERT_TRUE(s.channel->send(bytes_of("bye")));
    s.channel->close();
    EXPECT_TRUE(wait_for(s.channel_events->mu, s.channel_events->cv, 10s,
                         [&] { return s.channel_events->closed > 0; }));
    s.pc->close();
    EXPECT_TRUE(s.viewer.next_of("closed", 10s)) << "the viewer's channel did not close";
    std::string dtls;
    while (dtls != "closed" && dtls != "failed") {
      auto st = s.viewer.next_of("dtls", 10s);
      if (!st) break;
      dtls = st->value("state", "");
    }
    EXPECT_EQ(dtls, "closed") << "the viewer's DTLS transport did not close";
  }
}

// A close asked for at the moment the channel opens (the stack is still answering the
// viewer's open) ends the channel on both sides all the same.
TEST_F(WebrtcE2e, CloseAsTheChannelOpensEndsIt) {
  constexpr int kRounds = 6;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Session s;
    s.channel_events->when_open = [&s] {
      (void)s.channel->send(bytes_of("bye"));
      s.channel->close();
    };
    ASSERT_NO_FATAL_FAILURE(s.connect("none"));
    EXPECT_TRUE(wait_for(s.channel_events->mu, s.channel_events->cv, 10s, [&] {
      return s.channel_events->closed > 0;
    })) << "the close was not reported here";
    EXPECT_TRUE(s.viewer.next_of("closed", 10s)) << "the viewer's channel did not close";
  }
}

// However the viewer goes, the channel's events end here, so that the session's reader ends;
// and the video track goes on taking frames: the transport's errors are not the track's.
TEST_F(WebrtcE2e, ViewerLeavingEndsTheChannelAndNotTheTrack) {
  struct Case {
    const char* command;
    std::chrono::milliseconds bound;
  };
  // A close that the viewer's browser announces (an SCTP abort) ends the channel at once; a
  // viewer that goes silent (its page or its whole browser gone) is noticed by the ICE
  // keep-alives, which must be answered, within 10 s.
  const Case cases[] = {
      {"close-peer", 2500ms}, {"close-connection", 2500ms}, {"close-page", 10s},
      {"crash", 10s},         {"kill-browser", 10s},
  };
  auto frames = make_h264(30);
  ASSERT_EQ(frames.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect("h264"));
    for (std::size_t i = 0; i < 10; ++i)
      ASSERT_TRUE(s.track->write(frames[i], std::chrono::steady_clock::now(), 33ms));
    ASSERT_TRUE(s.viewer.send({{"type", c.command}}));
    auto asked = std::chrono::steady_clock::now();
    const bool ended = wait_for(s.channel_events->mu, s.channel_events->cv, c.bound,
                                [&] { return s.channel_events->closed > 0; });
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(ended) << "the channel did not end within " << c.bound.count() << " ms";
    std::printf("[          ] %s: the channel ended after %lld ms\n", c.command,
                static_cast<long long>(took.count()));
    for (std::size_t i = 10; i < frames.size(); ++i) {
      auto w = s.track->write(frames[i], std::chrono::steady_clock::now(), 33ms);
      EXPECT_TRUE(w) << w.error();
    }
    EXPECT_EQ(s.channel_events->closed, 1);
  }
}

// A viewer that is there but quiet (nothing to show, nothing typed) is not taken for gone:
// its reports on the video keep the connection up well past the silence limit.
TEST_F(WebrtcE2e, AQuietViewerIsNotTakenForGone) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.connect("h264"));
  std::this_thread::sleep_for(12s);
  {
    std::lock_guard lock(s.channel_events->mu);
    EXPECT_EQ(s.channel_events->closed, 0);
  }
  ASSERT_TRUE(s.channel->send(bytes_of("still here?")));
  auto m = s.viewer.next_of("message", 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(base::unb64(m->value("binary", "")), bytes_of("still here?"));
}

// A connection with the browser, used and closed, gives back its pipeline, sockets and
// threads, cycle after cycle.
TEST_F(WebrtcE2e, ConnectionsWithAViewerLeaveNothingBehind) {
  auto frames = make_h264(10);
  auto cycle = [&] {
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect("h264"));
    void* pipeline = gst_testing::pipeline(*s.pc);
    ASSERT_NE(pipeline, nullptr);
    testing::Finalised gone(pipeline);
    testing::Finalised agent_gone(gst_testing::ice_agent(*s.pc));
    for (const auto& au : frames)
      ASSERT_TRUE(s.track->write(au, std::chrono::steady_clock::now(), 33ms));
    ASSERT_TRUE(s.channel->send(bytes_of("bye")));
    s.viewer.stop();
    s.pc->close();
    s.pc.reset();
    s.channel.reset();
    s.track.reset();
    s.events->channels.clear();
    EXPECT_TRUE(gone.wait(5s)) << "the pipeline was not freed";
    EXPECT_TRUE(agent_gone.wait(5s)) << "the ICE agent was not freed";
  };
  ASSERT_NO_FATAL_FAILURE(cycle());
  const auto baseline = testing::settle_to({0, 0}, 500ms);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  auto after = testing::settle_to(baseline, 5s);
  EXPECT_LE(after.files, baseline.files);
  EXPECT_LE(after.threads, baseline.threads);
}

TEST_F(WebrtcE2e, OfferWithoutH264GivesTrackWithoutCodecAndAWorkingChannel) {
  for (const std::string video : {"vp8", "none"}) {
    SCOPED_TRACE(video);
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect(video));
    EXPECT_FALSE(s.track->payload_type());
    for (int i = 0; i < 2; ++i) {
      auto w = s.track->write(bytes_of(std::string("\0\0\0\1\x65", 5)),
                              std::chrono::steady_clock::now(), 33ms);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), "the viewer accepted no H.264");
    }
    ASSERT_NO_FATAL_FAILURE(s.exchange_messages());

    // Either side closing the channel ends its events on this side.
    if (video == "vp8") {
      ASSERT_TRUE(s.viewer.send({{"type", "close-channel"}}));
    } else {
      s.channel->close();
      EXPECT_TRUE(s.viewer.next_of("closed", 10s)) << "the viewer saw no close";
    }
    EXPECT_TRUE(wait_for(s.channel_events->mu, s.channel_events->cv, 10s,
                         [&] { return s.channel_events->closed > 0; }));
    s.pc->close();
    EXPECT_EQ(s.channel_events->closed, 1);
  }
}

// Keeps the stack's "on-close" of the channel from reaching this layer: a stack that never
// reports the close itself.
void silence_the_stacks_close(DataChannel& channel) {
  auto* object = static_cast<GObject*>(gst_testing::stack_channel(channel));
  ASSERT_NE(object, nullptr);
  const guint on_close = g_signal_lookup("on-close", G_OBJECT_TYPE(object));
  ASSERT_NE(on_close, 0u);
  // (Matching by the signal alone, g_signal_handlers_block_matched blocks nothing.)
  const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
  int blocked = 0;
  while (const gulong handler =
             g_signal_handler_find(object, mask, on_close, 0, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(object, handler);
    ++blocked;
  }
  EXPECT_GT(blocked, 0) << "no handler of on-close to hold back";
}

// A channel is closed once both sides have reset its stream. A stack that never says so
// leaves it to the channel to report its close itself, whichever side reset first.
TEST_F(WebrtcE2e, ChannelReportsItsOwnCloseWhenTheStackDoesNot) {
  for (const bool viewer_first : {true, false}) {
    SCOPED_TRACE(viewer_first ? "the viewer resets first" : "this side closes first");
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect("none"));
    ASSERT_NO_FATAL_FAILURE(silence_the_stacks_close(*s.channel));
    if (viewer_first) {
      ASSERT_TRUE(s.viewer.send({{"type", "close-channel"}}));
      ASSERT_TRUE(s.viewer.next_of("closed", 10s)) << "the viewer's close did not finish";
    }
    s.channel->close();
    EXPECT_TRUE(wait_for(s.channel_events->mu, s.channel_events->cv, 10s, [&] {
      return s.channel_events->closed > 0;
    })) << "the channel never reported its close";
    if (!viewer_first) {
      EXPECT_TRUE(s.viewer.next_of("closed", 10s)) << "the viewer saw no close";
    }
    std::lock_guard lock(s.channel_events->mu);
    EXPECT_EQ(s.channel_events->closed, 1);
  }
}

// The viewer resetting another channel's stream is no answer to this channel's close: until
// the viewer's answer for its own stream arrives, the channel is not reported closed.
TEST_F(WebrtcE2e, ResetOfAnotherStreamDoesNotCloseThisChannel) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.connect("none"));
  // One more channel, open on both sides, then closed by the viewer: its stream is reset.
  ASSERT_TRUE(s.viewer.send({{"type", "open-channel"}, {"label", "other"}}));
  auto other = s.events->channel_at(1, 10s);
  ASSERT_TRUE(other) << "the other channel never arrived";
  EXPECT_EQ(other->label(), "other");
  auto other_events = std::make_shared<ChannelEvents>();
  other->set_events(other_events);
  ASSERT_TRUE(
      wait_for(other_events->mu, other_events->cv, 10s, [&] { return other_events->opened; }));
  ASSERT_TRUE(s.viewer.send({{"type", "close-channel"}, {"label", "other"}}));
  ASSERT_TRUE(wait_for(other_events->mu, other_events->cv, 10s, [&] {
    return other_events->closed > 0;
  })) << "the other channel did not close";

  // This channel's close goes out; the viewer's answer is held back for a while.
  gst_testing::IncomingHold incoming(*s.pc);
  ASSERT_TRUE(incoming.watching());
  incoming.hold(true);
  s.channel->close();
  EXPECT_FALSE(wait_for(s.channel_events->mu, s.channel_events->cv, 3s, [&] {
    return s.channel_events->closed > 0;
  })) << "reported closed before the viewer answered for this channel";
  incoming.hold(false);
  EXPECT_TRUE(wait_for(s.channel_events->mu, s.channel_events->cv, 20s, [&] {
    return s.channel_events->closed > 0;
  })) << "the channel did not close once the viewer's answer came through";
}

// A viewer that sends its last messages and closes the channel in the same breath: every
// message should be reported, before the channel's close. Run many times on one connection,
// since the close overtakes the last messages only now and then.
//
// Disabled: it fails with GStreamer 1.22. When the viewer resets the channel's stream,
// sctpdec removes the stream's source pad and flushes the pad's queue, so messages that
// usrsctp has already handed over but sctpdec's pad task has not yet pushed downstream are
// dropped before webrtcbin sees them (and a channel whose open message is still queued never
// opens). Run it with --gtest_also_run_disabled_tests, with
// GST_DEBUG=sctpdec:6,webrtcdatachannel:6 to see "Received incoming packet" lines followed
// by "Stream N reset" without the matching "Forwarding buffer" lines.
TEST_F(WebrtcE2e, DISABLED_MessagesSentJustBeforeTheViewerClosesAreAllReported) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.connect("none"));
  constexpr int kRounds = 16;
  constexpr int kMessages = 5;
  int lost_rounds = 0;
  std::size_t arrived = 1;  // the control channel
  for (int round = 1; round <= kRounds; ++round) {
    const std::string label = "burst-" + std::to_string(round);
    SCOPED_TRACE(label);
    ASSERT_TRUE(s.viewer.send({{"type", "burst-close"}, {"label", label}, {"count", kMessages}}));
    const bool viewer_closed = s.viewer.next_of("burst-closed", 5s).has_value();
    auto ch = s.events->channel_at(arrived, 1s);
    if (!ch) {
      // The channel's open message was dropped too: webrtcbin never answers the close, so
      // the viewer's channel stays in closing and later rounds say nothing more.
      ++lost_rounds;
      ADD_FAILURE() << "the channel never opened here"
                    << (viewer_closed ? "" : "; the viewer's close never ended");
      break;
    }
    EXPECT_TRUE(viewer_closed);
    ++arrived;
    EXPECT_EQ(ch->label(), label);
    auto ev = std::make_shared<ChannelEvents>();
    ch->set_events(ev);
    ASSERT_TRUE(wait_for(ev->mu, ev->cv, 10s, [&] { return ev->closed > 0; }))
        << "no close reported";
    // Nothing may follow the close either: give a late message the time to show.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(ev->mu);
    std::vector<std::string> got;
    for (const auto& m : ev->messages) got.push_back(m.first);
    std::vector<std::string> want;
    for (int i = 0; i < kMessages; ++i) want.push_back(label + " " + std::to_string(i));
    if (got != want) ++lost_rounds;
    EXPECT_EQ(got, want);
    EXPECT_EQ(ev->closed, 1);
    EXPECT_EQ(ev->after_close, 0);
  }
  EXPECT_EQ(lost_rounds, 0);
}

// The same on the viewer's one channel, as a viewer that says goodbye and leaves: a new
// connection per round. Disabled for the same reason.
TEST_F(WebrtcE2e, DISABLED_LastMessagesOnTheChannelBeforeTheViewersCloseAreAllReported) {
  constexpr int kRounds = 8;
  constexpr int kMessages = 5;
  int lost_rounds = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.connect("none"));
    ASSERT_TRUE(s.viewer.send({{"type", "burst-close"}, {"count", kMessages}}));
    EXPECT_TRUE(s.viewer.next_of("burst-closed", 10s));
    auto& ev = *s.channel_events;
    ASSERT_TRUE(wait_for(ev.mu, ev.cv, 10s, [&] { return ev.closed > 0; })) << "no close reported";
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(ev.mu);
    std::vector<std::string> got;
    for (const auto& m : ev.messages) got.push_back(m.first);
    std::vector<std::string> want;
    for (int i = 0; i < kMessages; ++i) want.push_back("control " + std::to_string(i));
    if (got != want) ++lost_rounds;
    EXPECT_EQ(got, want);
    EXPECT_EQ(ev.after_close, 0);
  }
  EXPECT_EQ(lost_rounds, 0);
}

}  // namespace
}  // namespace nivra::platform::webrtc

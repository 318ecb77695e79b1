// The data channel's opening, reading and waits, and the video track's writes, against a test
// double of the WebRTC layer whose events come from other threads.
#include "remote/peer.h"

#include <gtest/gtest.h>

#include <thread>

#include "remote/tests/fake_webrtc.h"
#include "remote/video.h"
#include "rt/rt.h"
#include "rt/tests/in_task.h"

namespace nivra::remote {
namespace {

using namespace std::chrono_literals;

using rt::testing::in_task;

Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Runs `fn` on another thread after `delay`, like the stack's own threads.
class Later {
 public:
  template <typename F>
  Later(std::chrono::milliseconds delay, F fn)
      : thread_([delay, fn = std::move(fn)] {
          std::this_thread::sleep_for(delay);
          fn();
        }) {}
  ~Later() { thread_.join(); }
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

 private:
  std::thread thread_;
};

struct Rig {
  std::shared_ptr<fake::PeerConnection> pc = std::make_shared<fake::PeerConnection>();
  std::shared_ptr<fake::DataChannel> dc = std::make_shared<fake::DataChannel>();
  std::pair<rt::WatchSender<PeerState>, rt::WatchReceiver<PeerState>> state =
      rt::watch<PeerState>(PeerState::New);

  nivra::Result<std::shared_ptr<Channel>, Error> open(std::chrono::milliseconds limit) {
    return in_task([&] { return Channel::open(pc, dc, std::move(state.second), limit); });
  }
  // A channel whose data channel was open before it: null, with the failure told, if it did
  // not open.
  std::shared_ptr<Channel> opened() {
    dc->raise_open();
    auto r = open(std::chrono::seconds(5));
    if (!r) {
      ADD_FAILURE() << "the channel did not open: " << r.error().to_string();
      return nullptr;
    }
    return *r;
  }
};

TEST(ChannelOpen, FailedOrClosedConnectionClosesThePeerAndHasNoPath) {
  for (PeerState end : {PeerState::Failed, PeerState::Closed}) {
    SCOPED_TRACE(webrtc::to_string(end));
    Rig s;
    auto sender = s.state.first;
    Later later(50ms, [&] {
      sender.set(PeerState::Connecting);
      sender.set(end);
    });
    auto start = std::chrono::steady_clock::now();
    auto r = s.open(5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "channel: no path between the two computers");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(s.pc->closes.load(), 1);
  }
}

TEST(ChannelOpen, StateSenderGoneCountsAsNoPath) {
  Rig s;
  s.state.first.reset();
  auto r = s.open(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "channel: no path between the two computers");
  EXPECT_EQ(s.pc->closes.load(), 1);
}

TEST(ChannelOpen, DisconnectedKeepsWaitingForTheOpen) {
  Rig s;
  auto sender = s.state.first;
  auto dc = s.dc;
  Later later(30ms, [&] {
    sender.set(PeerState::Connected);
    sender.set(PeerState::Disconnected);
    std::this_thread::sleep_for(100ms);
    dc->raise_open();
  });
  auto r = s.open(5s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s.pc->closes.load(), 0);
}

TEST(ChannelOpen, LimitPassingUsesTheChannelOnlyWhenConnected) {
  struct Case {
    PeerState state;
    bool used;
  };
  for (auto c : {Case{PeerState::Connected, true}, Case{PeerState::Connecting, false},
                 Case{PeerState::Disconnected, false}, Case{PeerState::New, false}}) {
    SCOPED_TRACE(webrtc::to_string(c.state));
    Rig s;
    s.state.first.set(c.state);
    auto r = s.open(150ms);
    if (c.used) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(s.pc->closes.load(), 0);
      // The channel works normally once it opens late.
      s.dc->raise_open();
      s.dc->raise_message(bytes_of("late hello"), true);
      auto m = in_task([&] { return (*r)->recv(); });
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, bytes_of("late hello"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::Timeout);
      EXPECT_EQ(s.pc->closes.load(), 1);
    }
  }
}

TEST(ChannelOpen, ReaderStoppedBeforeOpenCountsAsOpenAndRecvEnds) {
  Rig s;
  s.dc->raise_closed();  // kept until the reader is set
  auto r = s.open(5s);
  ASSERT_TRUE(r) << r.error().to_string();
  auto m = in_task([&] { return (*r)->recv(); });
  EXPECT_FALSE(m);
}

TEST(ChannelOpen, EventsBeforeTheReaderAreKept) {
  Rig s;
  s.dc->raise_open();
  s.dc->raise_message(bytes_of("early"), false);
  auto r = s.open(5s);
  ASSERT_TRUE(r) << r.error().to_string();
  auto m = in_task([&] { return (*r)->recv(); });
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, bytes_of("early"));
}

TEST(ChannelRecv, TextAndBinaryArriveAsBytesThenTheEnd) {
  Rig s;
  auto ch = s.opened();
  ASSERT_TRUE(ch);
  {
    Later later(20ms, [&] {
      s.dc->raise_message(bytes_of(R"({"t":"chat"})"), true);
      s.dc->raise_message(bytes_of(std::string("\0\xff", 2)), false);
      s.dc->raise_closed();
      s.dc->raise_message(bytes_of("after the close"), false);
    });
    auto a = in_task([&] { return ch->recv(); });
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, bytes_of(R"({"t":"chat"})"));
  }
  auto b = in_task([&] { return ch->recv(); });
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, bytes_of(std::string("\0\xff", 2)));
  EXPECT_FALSE(in_task([&] { return ch->recv(); }));
  EXPECT_FALSE(in_task([&] { return ch->recv(); }));
}

TEST(ChannelRecv, ReceiverLockIsHeldAcrossTheWaitAndGivenBackOnAbort) {
  Rig s;
  auto ch = s.opened();
  ASSERT_TRUE(ch);
  auto first = rt::spawn([ch] { return ch->recv(); });
  std::this_thread::sleep_for(50ms);
  // A second consumer waits for the lock; the first one's abort gives it back.
  auto second = rt::spawn([ch] { return ch->recv(); });
  std::this_thread::sleep_for(50ms);
  first.abort();
  EXPECT_FALSE(first.join());
  s.dc->raise_message(bytes_of("one"), false);
  auto got = second.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, bytes_of("one"));
}

TEST(ChannelSend, BinaryAlwaysAndBufferedZeroOnError) {
  Rig s;
  auto ch = s.opened();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->send(bytes_of("{\"t\":\"hello\"}")));
  {
    std::lock_guard lock(s.dc->mutex_);
    EXPECT_EQ(s.dc->sent, std::vector<Bytes>{bytes_of("{\"t\":\"hello\"}")});
    EXPECT_TRUE(s.dc->sent_text.empty());
    s.dc->buffered = 4096;
  }
  EXPECT_EQ(ch->buffered(), 4096u);
  {
    std::lock_guard lock(s.dc->mutex_);
    s.dc->buffered = -1;
    s.dc->refuse_sends = true;
  }
  EXPECT_EQ(ch->buffered(), 0u);
  auto refused = ch->send(bytes_of("y"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "channel: the channel is closed");
}

// close() lets the queued messages go for as long as they keep going, closes the data
// channel, waits for the viewer's side of the close, and only then closes the connection. A
// drain that stalls, and a close that the viewer never answers, are given up after their
// limits.
TEST(ChannelClose, DrainsWhileItProgressesThenClosesTheChannelThenTheConnection) {
  struct Case {
    const char* name;
    int64_t buffered;
    int64_t drain_per_ask;
    bool silent_close;  // the viewer never answers the close
    std::chrono::milliseconds at_least, at_most;
    std::string dc_close;  // what the log shows at the data channel's close
  };
  const auto stall = Channel::kDrainStall;
  const auto answer = Channel::kCloseAnswerLimit;
  const Case cases[] = {
      {"empty", 0, 0, false, 0ms, 1s, "dc.close buffered=0"},
      {"draining", 64 * 1024, 4 * 1024, false, 0ms, 2s, "dc.close buffered=0"},
      // Slow but steady, for longer than a stall: every byte still goes before the close.
      {"draining slowly", 1000, 1, false, stall + 1s, 60s, "dc.close buffered=0"},
      {"never drains", 4096, 0, false, stall - 100ms, stall + 2s, "dc.close buffered=4096"},
      {"close never answered", 0, 0, true, answer - 100ms, answer + 2s, "dc.close buffered=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    auto log = std::make_shared<fake::CallLog>();
    s.dc->log = log;
    s.pc->log = log;
    s.dc->raise_open();
    auto r = s.open(5s);
    ASSERT_TRUE(r);
    {
      std::lock_guard lock(s.dc->mutex_);
      s.dc->buffered = c.buffered;
      s.dc->drain_per_ask = c.drain_per_ask;
      s.dc->silent_close = c.silent_close;
    }
    auto start = std::chrono::steady_clock::now();
    in_task([&] { (*r)->close(); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_EQ(log->calls(), (std::vector<std::string>{c.dc_close, "pc.close"}));
    if (!c.silent_close) {
      EXPECT_FALSE(in_task([&] { return (*r)->recv(); }));
    }
  }
}

TEST(ChannelReader, StopsAndLetsGoOnceNobodyReads) {
  // Once the messages' receiver is gone, the next message stops the reader, which gives up
  // both of its senders: the open signal's receiver sees the end.
  fake::DataChannel dc;
  auto [open_tx, open_rx] = rt::unbounded<nivra::Unit>();
  auto [msg_tx, msg_rx] = rt::unbounded<Bytes>();
  channel_reader(dc, std::move(open_tx), std::move(msg_tx));
  dc.raise_open();
  EXPECT_TRUE(open_rx.try_pop());
  dc.raise_message(bytes_of("read"), false);
  EXPECT_EQ(msg_rx.try_pop().value(), bytes_of("read"));
  EXPECT_EQ(open_rx.try_pop().error(), rt::WaitError::empty);
  msg_rx.reset();
  dc.raise_message(bytes_of("nobody listens"), false);
  EXPECT_EQ(open_rx.try_pop().error(), rt::WaitError::closed);
}

TEST(ChannelReader, CloseEventEndsTheMessagesAfterThoseQueued) {
  fake::DataChannel dc;
  auto [open_tx, open_rx] = rt::unbounded<nivra::Unit>();
  auto [msg_tx, msg_rx] = rt::unbounded<Bytes>();
  channel_reader(dc, std::move(open_tx), std::move(msg_tx));
  dc.raise_message(bytes_of("last"), true);
  dc.raise_closed();
  dc.raise_message(bytes_of("after the close"), false);
  EXPECT_EQ(msg_rx.try_pop().value(), bytes_of("last"));
  auto end = msg_rx.try_pop();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), rt::WaitError::closed);
}

TEST(PendingPeerConnect, TimeoutClosedAndFirstChannelOnly) {
  {  // no data channel in time
    auto [tx, rx] = rt::unbounded<std::shared_ptr<webrtc::DataChannel>>();
    auto pc = std::make_shared<fake::PeerConnection>();
    auto start = std::chrono::steady_clock::now();
    auto r = in_task([&] {
      return PendingPeer::connect(
          PendingPeer{200ms, pc, rt::watch<PeerState>(PeerState::New).second, std::move(rx)});
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(pc->closes.load(), 0);  // released, not closed
  }
  {  // the queue ends
    auto [tx, rx] = rt::unbounded<std::shared_ptr<webrtc::DataChannel>>();
    tx.reset();
    auto r = in_task([&] {
      return PendingPeer::connect(PendingPeer{5s, std::make_shared<fake::PeerConnection>(),
                                              rt::watch<PeerState>(PeerState::New).second,
                                              std::move(rx)});
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "channel: closed");
  }
  {  // the first channel is opened; a later one is let go with the queue
    auto [gathered_tx, gathered_rx] = rt::watch<bool>(false);
    auto [state_tx, state_rx] = rt::watch<PeerState>(PeerState::New);
    auto [tx, rx] = rt::unbounded<std::shared_ptr<webrtc::DataChannel>>();
    Events events(gathered_tx, state_tx, tx);
    tx.reset();
    auto first = std::make_shared<fake::DataChannel>();
    auto second = std::make_shared<fake::DataChannel>();
    first->raise_open();
    events.on_data_channel(first);
    events.on_data_channel(second);
    auto pc = std::make_shared<fake::PeerConnection>();
    auto r = in_task([&] {
      return PendingPeer::connect(PendingPeer{5s, pc, std::move(state_rx), std::move(rx)});
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(first->sink());
    EXPECT_FALSE(second->sink());
    std::weak_ptr<fake::DataChannel> weak = second;
    second.reset();
    EXPECT_TRUE(weak.expired());  // the queue released it
    auto third = std::make_shared<fake::DataChannel>();
    events.on_data_channel(third);  // nobody takes channels any more
    EXPECT_EQ(third.use_count(), 1);
  }
}

// A viewer whose connection fails or closes before its data channel came does not hold the
// wait for the whole limit; a connection that is only disconnected, or a state nobody
// reports any more, leaves the wait to the channel queue and the limit.
TEST(PendingPeerConnect, ConnectionEndingBeforeTheChannelEndsTheWaitAtOnce) {
  struct Case {
    PeerState last;
    bool drop_state;  // the state's sender goes away after the last state
    bool ends_early;
  };
  const Case cases[] = {
      {PeerState::Failed, false, true},    {PeerState::Closed, false, true},
      {PeerState::Closed, true, true},     {PeerState::Disconnected, false, false},
      {PeerState::Connected, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(webrtc::to_string(c.last)) + (c.drop_state ? ", state dropped" : ""));
    auto [state_tx, state_rx] = rt::watch<PeerState>(PeerState::New);
    auto [tx, rx] = rt::unbounded<std::shared_ptr<webrtc::DataChannel>>();
    auto pc = std::make_shared<fake::PeerConnection>();
    const auto limit = c.ends_early ? 20s : 1500ms;
    auto start = std::chrono::steady_clock::now();
    nivra::Result<std::shared_ptr<Channel>, Error> r = nivra::fail(Error::timeout());
    {
      auto sender = state_tx;
      Later later(50ms, [&] {
        sender.set(PeerState::Connecting);
        sender.set(c.last);
        if (c.drop_state) sender.reset();
      });
      state_tx.reset();
      r = in_task([&] {
        return PendingPeer::connect(PendingPeer{limit, pc, std::move(state_rx), std::move(rx)});
      });
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    if (c.ends_early) {
      EXPECT_EQ(r.error().to_string(), "channel: no path between the two computers");
      EXPECT_LT(took, 10s);
      EXPECT_EQ(pc->closes.load(), 1);
    } else {
      EXPECT_EQ(r.error().kind(), Error::Kind::Timeout);
      EXPECT_GE(took, limit);
      EXPECT_EQ(pc->closes.load(), 0);
    }
  }
}

TEST(EventsHandler, PublishesGatheringAndStateOnlyWhileSomeoneWatches) {
  auto [gathered_tx, gathered_rx] = rt::watch<bool>(false);
  auto [state_tx, state_rx] = rt::watch<PeerState>(PeerState::New);
  auto [tx, rx] = rt::unbounded<std::shared_ptr<webrtc::DataChannel>>();
  Events events(gathered_tx, state_tx, tx);
  events.on_gathering_state(webrtc::GatheringState::Gathering);
  EXPECT_FALSE(gathered_rx.get());
  std::thread stack([&] {
    events.on_gathering_state(webrtc::GatheringState::Complete);
    events.on_connection_state(PeerState::Connecting);
  });
  auto done = gathered_rx.wait_for([](bool v) { return v; }, 5s);
  EXPECT_TRUE(done);
  auto st = state_rx.wait_for([](PeerState s) { return s == PeerState::Connecting; }, 5s);
  EXPECT_TRUE(st);
  stack.join();
}

TEST(CompleteDescription, GatheringThatNeverCompletesStillGivesTheAnswer) {
  fake::PeerConnection pc;
  auto [tx, rx] = rt::watch<bool>(false);
  // No local description at all.
  auto none = in_task([&] { return complete_description(pc, rx, 100ms); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "channel: no local description");
  // The candidates so far, once the limit has passed; "type" first, compact.
  pc.local =
      webrtc::SessionDescription{"answer", "v=0\r\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\n"};
  auto start = std::chrono::steady_clock::now();
  auto text = in_task([&] { return complete_description(pc, rx, 150ms); });
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(*text,
            R"({"type":"answer","sdp":"v=0\r\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\n"})");
  // Gathering that completed earlier ends the wait at once; so does a gone sender.
  tx.set(true);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(in_task([&] { return complete_description(pc, rx, 5s); }));
  tx.reset();
  auto [tx2, rx2] = rt::watch<bool>(false);
  tx2.reset();
  EXPECT_TRUE(in_task([&] { return complete_description(pc, std::move(rx2), 5s); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(AnswerOffer, NeedsTheAsyncRuntime) {
  auto r = answer_offer(PeerOptions{}, R"({"type":"offer","sdp":"v=0\r\n"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "channel: no async runtime");
}

TEST(PeerOptionsDefault, OneStunServerAnyAddressTwentySeconds) {
  auto o = PeerOptions::default_();
  ASSERT_EQ(o.ice_servers.size(), 1u);
  ASSERT_EQ(o.ice_servers[0].urls.size(), 1u);
  const std::string& url = o.ice_servers[0].urls[0];
  EXPECT_EQ(url.rfind("stun:", 0), 0u);
  EXPECT_EQ(url.substr(url.size() - 5), ":3478");
  EXPECT_TRUE(o.ice_servers[0].username.empty());
  EXPECT_TRUE(o.ice_servers[0].credential.empty());
  EXPECT_EQ(o.bind, std::vector<std::string>{"0.0.0.0:0"});
  EXPECT_EQ(o.timeout, 20s);
}

// ---- the video track ----

TEST(VideoOutAttach, NamesTheStreamAndDrawsIndependentSources) {
  fake::PeerConnection pc;
  auto a = VideoOut::attach(pc);
  auto b = VideoOut::attach(pc);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_EQ(pc.track_options.size(), 2u);
  EXPECT_EQ(pc.track_options[0].stream_id, "nivra-screen");
  EXPECT_EQ(pc.track_options[0].track_id, "screen");
  EXPECT_EQ(pc.track_options[0].ssrc, (*a)->ssrc());
  EXPECT_EQ(pc.track_options[1].ssrc, (*b)->ssrc());
  EXPECT_NE((*a)->ssrc(), (*b)->ssrc());
  auto codec = video::h264();
  EXPECT_EQ(codec.mime_type, "video/H264");
  EXPECT_EQ(codec.clock_rate, 90000u);
  EXPECT_EQ(codec.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  ASSERT_EQ(codec.feedback.size(), 3u);
  EXPECT_EQ(codec.feedback[1].type, "nack");
  EXPECT_EQ(codec.feedback[1].parameter, "pli");
  auto engine = video::media_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->payload_type, 102);
  // No offer, no usable H.264: a track without a codec.
  EXPECT_FALSE(pc.track_options[0].codec);
  EXPECT_FALSE((*a)->codec());
}

TEST(VideoOutAttach, TheEnginesCodecUnderTheViewersNumber) {
  fake::PeerConnection pc;
  ASSERT_TRUE(pc.set_remote_description(
      {"offer",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 125\r\na=rtpmap:96 VP8/90000\r\n"
       "a=rtpmap:125 H264/90000\r\na=fmtp:125 packetization-mode=1;profile-level-id=42e01f\r\n"}));
  auto v = VideoOut::attach(pc);
  ASSERT_TRUE(v);
  ASSERT_EQ(pc.track_options.size(), 1u);
  ASSERT_TRUE(pc.track_options[0].codec);
  const auto& c = *pc.track_options[0].codec;
  EXPECT_EQ(c.payload_type, 125);
  EXPECT_EQ(c.clock_rate, video::h264().clock_rate);
  EXPECT_EQ(c.profile_level_id, "42e01f");
  EXPECT_FALSE(c.level_asymmetry_allowed);
  EXPECT_TRUE(c.nack);
  EXPECT_TRUE(c.nack_pli);
  EXPECT_TRUE(c.ccm_fir);
  ASSERT_TRUE((*v)->codec());
  EXPECT_EQ((*v)->codec()->payload_type, 125);
  // The feedback follows the engine's codec.
  video::MediaEngine bare{video::h264(), 102};
  bare.codec.feedback = {{"nack", "pli"}};
  auto only_pli = video::track_codec(bare, *(*v)->codec());
  EXPECT_FALSE(only_pli.nack);
  EXPECT_TRUE(only_pli.nack_pli);
  EXPECT_FALSE(only_pli.ccm_fir);
}

TEST(VideoOutWrite, NoCodecFailsEveryTimeAndAsksAgain) {
  fake::PeerConnection pc;
  auto v = VideoOut::attach(pc);
  ASSERT_TRUE(v);
  auto track = pc.last_track;
  for (int i = 1; i <= 3; ++i) {
    auto w = (*v)->write(bytes_of("frame"), 33ms);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "channel: the viewer accepted no H.264");
    EXPECT_EQ(track->asked.load(), i);
  }
  EXPECT_TRUE(track->written.empty());
  // Once a codec is there, it is asked for once more and then kept.
  track->set_payload_type(109);
  ASSERT_TRUE((*v)->write(bytes_of("a"), 33ms));
  ASSERT_TRUE((*v)->write(bytes_of("b"), 20ms));
  EXPECT_EQ(track->asked.load(), 4);
  std::lock_guard lock(track->mutex_);
  ASSERT_EQ(track->written.size(), 2u);
  EXPECT_EQ(track->written[1], bytes_of("b"));
  EXPECT_EQ(track->durations[0], 33ms);
  EXPECT_EQ(track->durations[1], 20ms);
  EXPECT_LE(track->stamps[0], track->stamps[1]);
}

TEST(VideoOutWrite, WritesFromSeveralTasksGoOneAtATime) {
  fake::PeerConnection pc;
  auto v = VideoOut::attach(pc);
  ASSERT_TRUE(v);
  auto track = pc.last_track;
  track->set_payload_type(102);
  track->hold = 5ms;
  std::shared_ptr<VideoOut> out = *v;
  std::vector<rt::Task<bool>> writers;
  for (int t = 0; t < 4; ++t) {
    writers.push_back(rt::spawn([out] {
      bool ok = true;
      for (int i = 0; i < 10; ++i) ok = ok && static_cast<bool>(out->write(bytes_of("f"), 33ms));
      return ok;
    }));
  }
  for (auto& w : writers) {
    auto ok = w.join();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
  EXPECT_EQ(track->most_inside.load(), 1);
  std::lock_guard lock(track->mutex_);
  EXPECT_EQ(track->written.size(), 40u);
  EXPECT_EQ(track->asked.load(), 1);
}

}  // namespace
}  // namespace nivra::remote

// The hosting flow end to end: this computer registers at the local meeting point, headless
// Chromium (tests/e2e/viewer.js) looks the ID up, checks the session code and sends a sealed
// offer, and the host refuses or accepts it; an accepted request carries control messages
// both ways on the viewer's data channel and H.264 frames that the browser decodes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "remote/lib.h"
#include "rt/rt.h"
#include "rt/tests/in_task.h"
#include "tests/e2e/clip_checks.h"
#include "tests/e2e/h264_clip.h"
#include "tests/e2e/viewer_process.h"
#include "tools/meeting-point/fixture.h"

namespace nivra::remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

using rt::testing::in_task;

Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The viewer's payload type for H.264 (packetization mode 1, 42e01f) in its offer (JSON).
int offered_pt_42e01f(const std::string& offer_json) {
  return nivra::e2e::offered_h264_pt(json::parse(offer_json).value("sdp", ""));
}

// Options for the loopback tests: no STUN (no outside network here), any local address.
PeerOptions local_options(std::chrono::milliseconds timeout = 15s) {
  PeerOptions o;
  o.bind = {"0.0.0.0:0"};
  o.timeout = timeout;
  return o;
}

class HostingE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    std::string why;
    mp_ = meeting_point::Process::start({}, &why);
    ASSERT_TRUE(mp_) << why;
    auto keys = sync_proto::DeviceKeys::generate();
    ASSERT_TRUE(keys);
    auto signal = Signal::create(mp_->base(), std::move(*keys));
    ASSERT_TRUE(signal) << signal.error().to_string();
    auto host = in_task([&] { return Host::start(*signal); });
    ASSERT_TRUE(host) << host.error().to_string();
    host_ = *host;
    ASSERT_EQ(host_->id().size(), 9u);
    ASSERT_EQ(host_->code().size(), 8u);
  }

  // Starts a viewer that sends its offer(s) through the meeting point, and waits until they
  // are there.
  void start_viewer(std::vector<std::string> extra) {
    std::vector<std::string> args{"--signaling=meeting-point", "--server=" + mp_->base(),
                                  "--id=" + host_->id(), "--code=" + host_->code(),
                                  "--name=Ana at the help desk"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(viewer_.start(args), "");
    auto sent = viewer_.next_of("offer-sent", 40s);
    ASSERT_TRUE(sent) << "the viewer sent no offer";
  }

  Request next_request() {
    auto r = in_task([this] { return host_->next_request(); });
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : Request{};
  }

  // Nothing of the given type reaches the viewer within the limit.
  void expect_no_signal(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = viewer_.next(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!m) break;
      auto t = m->value("type", "");
      EXPECT_TRUE(t != "answered" && t != "refused" && t != "signal") << m->dump();
    }
  }

  std::unique_ptr<meeting_point::Process> mp_;
  std::shared_ptr<Host> host_;
  nivra::e2e::ViewerProcess viewer_;
};

TEST_F(HostingE2e, AcceptedRequestCarriesMessagesBothWaysAndDecodedVideo) {
  std::string why;
  auto frames = nivra::e2e::make_h264(90, kWidth, kHeight, &why);
  ASSERT_EQ(frames.size(), 90u) << why;
  ASSERT_NO_FATAL_FAILURE(start_viewer({"--video=h264", "--session=help-42"}));
  Request req = next_request();
  EXPECT_EQ(req.name, "Ana at the help desk");
  EXPECT_EQ(req.offer.session, "help-42");
  EXPECT_FALSE(req.offer.unattended);
  const int pt = offered_pt_42e01f(req.offer.sdp);
  ASSERT_GE(pt, 0) << req.offer.sdp;

  auto accepted = in_task([&] { return host_->accept(req, local_options()); });
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  auto answered = viewer_.next_of("answered", 10s);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["session"], "help-42");
  EXPECT_EQ((*answered)["trusted_until"], 0);
  ASSERT_TRUE(viewer_.next_of("open", 20s)) << "the viewer saw no open channel";
  auto channel = accepted->channel;
  auto video = accepted->video;

  // To the viewer: always binary.
  const std::string hello = R"({"t":"hello","v":1})";
  ASSERT_TRUE(channel->send(bytes_of(hello)));
  auto m = viewer_.next_of("message", 10s);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->contains("binary")) << m->dump();
  EXPECT_EQ(base::unb64((*m)["binary"].get<std::string>()), bytes_of(hello));

  // From the viewer: text and binary alike arrive as their bytes, in order.
  ASSERT_TRUE(viewer_.send({{"type", "send"}, {"text", R"({"t":"chat","text":"olá"})"}}));
  const std::string raw("\x00\xff[\"key\"]", 9);
  ASSERT_TRUE(viewer_.send({{"type", "send"}, {"binary", base::b64(raw)}}));
  auto got = in_task([&] { return channel->recv(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes_of(R"({"t":"chat","text":"olá"})"));
  got = in_task([&] { return channel->recv(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes_of(raw));
  EXPECT_LT(channel->buffered(), 1u << 20);

  // The screen: frames written at 30 per second are decoded at their size.
  ASSERT_EQ(nivra::e2e::write_at_30fps(frames,
                                       [&](const auto& au) {
                                         auto w = video->write(au, 33ms);
                                         return w ? std::string() : w.error().to_string();
                                       }),
            "");
  ASSERT_NO_FATAL_FAILURE(nivra::e2e::expect_clip_decoded(viewer_, kWidth, kHeight, pt));

  // The viewer closing its channel ends recv.
  ASSERT_TRUE(viewer_.send({{"type", "close-channel"}}));
  got = in_task([&] { return channel->recv(); });
  EXPECT_FALSE(got);
  in_task([&] { channel->close(); });
  EXPECT_FALSE(channel->send(bytes_of("late")));
}

// A burst of messages followed at once by close: the viewer gets every one of them.
TEST_F(HostingE2e, CloseRightAfterABurstDeliversEveryMessage) {
  ASSERT_NO_FATAL_FAILURE(start_viewer({"--video=none", "--session=burst"}));
  Request req = next_request();
  auto accepted = in_task([&] { return host_->accept(req, local_options()); });
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  ASSERT_TRUE(viewer_.next_of("open", 20s)) << "the viewer saw no open channel";
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kPieces = 32;  // 512 KiB: far more than goes out at once
  ASSERT_TRUE(viewer_.send({{"type", "count"}, {"bytes", kPiece * kPieces}}));
  ASSERT_TRUE(viewer_.next_of("counting", 10s));
  auto channel = accepted->channel;
  std::vector<uint8_t> piece(kPiece, 0x42);
  for (std::size_t i = 0; i < kPieces; ++i) ASSERT_TRUE(channel->send(piece));
  EXPECT_GT(channel->buffered(), 0u);
  in_task([&] { channel->close(); });
  auto counted = viewer_.next_of("counted", 30s);
  ASSERT_TRUE(counted) << "the viewer did not get every message";
  EXPECT_EQ((*counted)["messages"], kPieces);
}

TEST_F(HostingE2e, RefusalArrivesSealedWithItsCode) {
  ASSERT_NO_FATAL_FAILURE(start_viewer({"--session=s-off"}));
  Request req = next_request();
  auto r = in_task(
      [&] { return host_->refuse_with(req, "off", "unattended access is off on this computer"); });
  ASSERT_TRUE(r) << r.error().to_string();
  auto refused = viewer_.next_of("refused", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["session"], "s-off");
  EXPECT_EQ((*refused)["code"], "off");
  EXPECT_EQ((*refused)["reason"], "unattended access is off on this computer");

  // The same viewer asks again and is declined without a code.
  ASSERT_TRUE(viewer_.send({{"type", "offer-again"}, {"session", "s-2"}}));
  ASSERT_TRUE(viewer_.next_of("offer-sent", 10s));
  req = next_request();
  EXPECT_EQ(req.offer.session, "s-2");
  r = in_task([&] { return host_->refuse(req, "declined by the person at the computer"); });
  ASSERT_TRUE(r) << r.error().to_string();
  refused = viewer_.next_of("refused", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["session"], "s-2");
  EXPECT_EQ((*refused)["code"], "");
  EXPECT_EQ((*refused)["reason"], "declined by the person at the computer");
}

TEST_F(HostingE2e, SecondOfferOfOneBatchIsLost) {
  ASSERT_NO_FATAL_FAILURE(start_viewer({"--session=first", "--offers=2"}));
  Request req = next_request();
  EXPECT_EQ(req.offer.session, "first");
  // "first-2" came in the same batch: the next request is the offer sent after it.
  ASSERT_TRUE(viewer_.send({{"type", "offer-again"}, {"session", "third"}}));
  req = next_request();
  EXPECT_EQ(req.offer.session, "third");
}

TEST_F(HostingE2e, ViewerWithoutDataChannelTimesOutAfterTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_viewer({"--channel=no", "--video=h264"}));
  Request req = next_request();
  auto start = std::chrono::steady_clock::now();
  auto accepted = in_task([&] { return host_->accept(req, local_options(3s)); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(accepted.error().to_string(), "the other computer did not answer in time");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 12s);
  ASSERT_TRUE(viewer_.next_of("answered", 5s)) << "the answer went out before the wait";
  expect_no_signal(1500ms);
}

// A viewer that goes before opening its channel does not hold the wait for its whole limit.
TEST_F(HostingE2e, ViewerWithoutDataChannelThatLeavesEndsTheWaitEarly) {
  for (const char* leave : {"close-connection", "kill-browser"}) {
    SCOPED_TRACE(leave);
    ASSERT_NO_FATAL_FAILURE(start_viewer({"--channel=no", "--video=h264"}));
    Request req = next_request();
    std::thread viewer_leaves([&] {
      if (viewer_.next_of("answered", 20s)) {
        std::this_thread::sleep_for(1s);
        (void)viewer_.send({{"type", leave}});
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto accepted = in_task([&] { return host_->accept(req, local_options(40s)); });
    auto took = std::chrono::steady_clock::now() - start;
    viewer_leaves.join();
    ASSERT_FALSE(accepted);
    EXPECT_LT(took, 15s) << accepted.error().to_string();
    viewer_.stop();
  }
}

TEST_F(HostingE2e, OfferWhoseSdpIsNoSessionDescriptionFailsAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_viewer({"--sdp=garbage"}));
  Request req = next_request();
  auto accepted = in_task([&] { return host_->accept(req, local_options()); });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind(), Error::Kind::Channel);
  EXPECT_EQ(accepted.error().to_string().rfind("channel: ", 0), 0u);
  expect_no_signal(2s);
}

TEST_F(HostingE2e, OfferWithoutH264GetsAWorkingChannelAndNoPicture) {
  ASSERT_NO_FATAL_FAILURE(start_viewer({"--video=none"}));
  Request req = next_request();
  auto accepted = in_task([&] { return host_->accept(req, local_options()); });
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  ASSERT_TRUE(viewer_.next_of("open", 20s));
  for (int i = 0; i < 3; ++i) {
    auto w = accepted->video->write(bytes_of(std::string("\0\0\0\1\x65", 5)), 33ms);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "channel: the viewer accepted no H.264");
  }
  ASSERT_TRUE(accepted->channel->send(bytes_of(R"({"t":"chat","text":"hi"})")));
  auto m = viewer_.next_of("message", 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(base::unb64((*m).value("binary", "")), bytes_of(R"({"t":"chat","text":"hi"})"));
  ASSERT_TRUE(viewer_.send({{"type", "send"}, {"text", "back"}}));
  auto got = in_task([&] { return accepted->channel->recv(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes_of("back"));
  in_task([&] { accepted->channel->close(); });
}

}  // namespace
}  // namespace nivra::remote

// The webrtcbin backend without a browser: answers to a browser-shaped offer, local
// addresses, and descriptions that cannot be used.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gst/testing.h"
#include "platform/gst/tests/resources.h"
#include "platform/webrtc.h"

namespace nivra::platform::webrtc {
namespace {

using namespace std::chrono_literals;

// A browser's offer: a receive-only video section (VP8, then H.264 Baseline and Constrained
// Baseline in mode 1, each with RTX) and a data channel section, bundled.
std::string browser_offer(bool with_h264 = true, bool with_cb = true) {
  std::string fmts = "96 97";
  if (with_h264) fmts += " 102 103";
  if (with_h264 && with_cb) fmts += " 108 109";
  std::string sdp =
      "v=0\r\no=- 1516062314403898982 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF " +
      fmts +
      "\r\n"
      "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:kTQ4\r\n"
      "a=ice-pwd:rqm6DmutURkSXdWkwLLPYT5O\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "E9:60:4F:72:72:B9:7F:0B:93:FE:5A:49:F4:90:B7:B0:80:6D:72:48:65:60:1B:E6:17:2A:57:90:9C:5E:"
      "32:63\r\n"
      "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
  if (with_h264) {
    sdp +=
        "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 "
        "ccm fir\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
        "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";
  }
  if (with_h264 && with_cb) {
    sdp +=
        "a=rtpmap:108 H264/90000\r\na=rtcp-fb:108 nack\r\na=rtcp-fb:108 nack pli\r\na=rtcp-fb:108 "
        "ccm fir\r\n"
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n";
  }
  sdp +=
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:kTQ4\r\n"
      "a=ice-pwd:rqm6DmutURkSXdWkwLLPYT5O\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "E9:60:4F:72:72:B9:7F:0B:93:FE:5A:49:F4:90:B7:B0:80:6D:72:48:65:60:1B:E6:17:2A:57:90:9C:5E:"
      "32:63\r\n"
      "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  return sdp;
}

class Events : public PeerEvents {
 public:
  void on_gathering_state(GatheringState s) override {
    std::lock_guard lock(mu);
    gathering.push_back(s);
  }
  void on_connection_state(PeerState s) override {
    std::lock_guard lock(mu);
    states.push_back(s);
  }
  void on_data_channel(std::shared_ptr<DataChannel>) override {}

  std::mutex mu;
  std::vector<GatheringState> gathering;
  std::vector<PeerState> states;
};

std::vector<std::string> candidate_lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = sdp.find("a=candidate:", pos)) != std::string::npos) {
    std::size_t end = sdp.find("\r\n", pos);
    out.push_back(sdp.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The browser offer's Constrained Baseline entry, as the layer above chooses it.
H264Codec constrained_baseline(std::uint8_t pt = 108, std::string plid = "42e01f") {
  return H264Codec{pt, 90000, std::move(plid), true, true, true, true};
}

// Answers `offer` with a track and gathers; the local description, or the first error.
Result<std::string> answer(const PeerConfig& config, const std::string& offer, std::uint32_t ssrc,
                           std::shared_ptr<Events> events,
                           std::shared_ptr<VideoTrack>* track = nullptr,
                           std::optional<H264Codec> codec = constrained_baseline()) {
  auto pc = create_peer_connection(config, events);
  if (!pc) return fail(pc.error());
  auto& p = **pc;
  if (auto r = p.set_remote_description({"offer", offer}); !r) return fail(r.error());
  auto t = p.add_h264_track({"nivra-screen", "screen", ssrc, codec, std::nullopt});
  if (!t) return fail(t.error());
  if (track != nullptr) *track = *t;
  auto a = p.create_answer();
  if (!a) return fail(a.error());
  if (auto r = p.set_local_description(*a); !r) return fail(r.error());
  if (!p.wait_gathering_complete(10s)) return fail(std::string("gathering did not complete"));
  auto desc = p.local_description();
  if (!desc) return fail(std::string("no local description"));
  if (desc->type != "answer") return fail("type " + desc->type);
  return desc->sdp;
}

TEST(GstWebrtc, AnswerCarriesOurTrackUnderTheViewersNumber) {
  auto events = std::make_shared<Events>();
  std::shared_ptr<VideoTrack> track;
  auto sdp = answer({}, browser_offer(), 0x12345678u, events, &track);
  ASSERT_TRUE(sdp) << sdp.error();
  for (const char* want :
       {"a=group:BUNDLE 0 1", "m=video 9 UDP/TLS/RTP/SAVPF 108", "a=rtpmap:108 H264/90000",
        "a=sendonly", "packetization-mode=1", "a=rtcp-fb:108 nack\r\n", "a=rtcp-fb:108 nack pli",
        "a=rtcp-fb:108 ccm fir", "a=ssrc:305419896 msid:nivra-screen ",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=candidate:"}) {
    EXPECT_NE(sdp->find(want), std::string::npos) << want << "\n" << *sdp;
  }
  EXPECT_EQ(sdp->find("VP8"), std::string::npos);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->payload_type(), std::optional<std::uint8_t>(108));
  EXPECT_EQ(track->ssrc(), 0x12345678u);
  std::lock_guard lock(events->mu);
  ASSERT_FALSE(events->gathering.empty());
  EXPECT_EQ(events->gathering.back(), GatheringState::Complete);
}

TEST(GstWebrtc, BaselineOnlyOfferIsAnsweredWithItsEntry) {
  std::shared_ptr<VideoTrack> track;
  auto sdp = answer({}, browser_offer(true, false), 7, std::make_shared<Events>(), &track,
                    constrained_baseline(102, "42001f"));
  ASSERT_TRUE(sdp) << sdp.error();
  EXPECT_NE(sdp->find("a=rtpmap:102 H264/90000"), std::string::npos) << *sdp;
  EXPECT_EQ(track->payload_type(), std::optional<std::uint8_t>(102));
}

TEST(GstWebrtc, OfferWithoutH264LeavesTheTrackWithoutCodec) {
  std::shared_ptr<VideoTrack> track;
  auto sdp = answer({}, browser_offer(false), 7, std::make_shared<Events>(), &track, std::nullopt);
  ASSERT_TRUE(sdp) << sdp.error();
  EXPECT_EQ(sdp->find("a=sendonly"), std::string::npos) << *sdp;
  EXPECT_EQ(sdp->find("H264"), std::string::npos) << *sdp;
  ASSERT_TRUE(track);
  EXPECT_FALSE(track->payload_type());
  const std::uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88};
  for (int i = 0; i < 2; ++i) {
    auto w = track->write(au, std::chrono::steady_clock::now(), 33ms);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "the viewer accepted no H.264");
  }
}

// Frames that come faster than the stack sends them are dropped at a bound, with an error for
// each, instead of piling up in the track's queue.
// What the first RTP packet of the track carries under one header-extension id.
struct SeenExtension {
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  std::optional<std::vector<std::uint8_t>> data;  // none: the packet has no such extension
  guint8 id = 0;

  // On the streaming thread; everything under the lock, which also hands `id` over from the
  // test's thread.
  void look(GstBuffer* buffer) {
    std::lock_guard lock(mu);
    if (seen) return;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    gpointer bytes = nullptr;
    guint size = 0;
    std::optional<std::vector<std::uint8_t>> got;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &bytes, &size)) {
      auto* b = static_cast<std::uint8_t*>(bytes);
      got.emplace(b, b + size);
    }
    gst_rtp_buffer_unmap(&rtp);
    seen = true;
    data = std::move(got);
    cv.notify_all();
  }
};

// With the playout-delay extension agreed, every packet says "no delay" (min = max = 0);
// without it, packets carry no such extension.
TEST(GstWebrtc, PacketsCarryNoPlayoutDelayWhenAgreed) {
  for (std::optional<std::uint8_t> id :
       {std::optional<std::uint8_t>(5), std::optional<std::uint8_t>()}) {
    SCOPED_TRACE(id ? "agreed" : "not agreed");
    auto pc = create_peer_connection({}, std::make_shared<Events>());
    ASSERT_TRUE(pc) << pc.error();
    ASSERT_TRUE((*pc)->set_remote_description({"offer", browser_offer()}));
    auto track = (*pc)->add_h264_track({"nivra-screen", "screen", 11, constrained_baseline(), id});
    ASSERT_TRUE(track) << track.error();
    auto a = (*pc)->create_answer();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE((*pc)->set_local_description(*a));
    // A probe after the payloader's own, on its output.
    auto* pipeline = static_cast<GstElement*>(gst_testing::pipeline(**pc));
    ASSERT_NE(pipeline, nullptr);
    GstElement* pay = nullptr;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (pay == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      if (g_str_has_prefix(GST_OBJECT_NAME(e), "rtph264pay")) pay = GST_ELEMENT(gst_object_ref(e));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    ASSERT_NE(pay, nullptr);
    SeenExtension seen;
    {
      std::lock_guard lock(seen.mu);
      seen.id = 5;
    }
    GstPad* src = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(
        src,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          auto* s = static_cast<SeenExtension*>(d);
          if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            s->look(GST_PAD_PROBE_INFO_BUFFER(info));
          } else if (GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                     gst_buffer_list_length(l) > 0) {
            s->look(gst_buffer_list_get(l, 0));
          }
          return GST_PAD_PROBE_OK;
        },
        &seen, nullptr);
    gst_object_unref(src);
    gst_object_unref(pay);
    const std::uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
    EXPECT_TRUE((*track)->write(au, std::chrono::steady_clock::now(), 33ms));
    {
      std::unique_lock lock(seen.mu);
      ASSERT_TRUE(seen.cv.wait_for(lock, 10s, [&] { return seen.seen; })) << "no packet came";
      if (id) {
        ASSERT_TRUE(seen.data);
        EXPECT_EQ(*seen.data, (std::vector<std::uint8_t>{0, 0, 0}));
      } else {
        EXPECT_FALSE(seen.data);
      }
    }
    (*pc)->close();  // the probe's data outlives the pipeline's streaming
  }
}

TEST(GstWebrtc, VideoQueueIsBounded) {
  auto pc = create_peer_connection({}, std::make_shared<Events>());
  ASSERT_TRUE(pc) << pc.error();
  ASSERT_TRUE((*pc)->set_remote_description({"offer", browser_offer()}));
  auto made =
      (*pc)->add_h264_track({"nivra-screen", "screen", 3, constrained_baseline(), std::nullopt});
  ASSERT_TRUE(made) << made.error();
  auto track = *made;
  std::vector<std::uint8_t> au(256 * 1024, 0x11);
  au[0] = 0, au[1] = 0, au[2] = 0, au[3] = 1, au[4] = 0x65;
  int dropped = 0;
  for (int i = 0; i < 200 && dropped == 0; ++i) {  // 50 MiB at most, far beyond the bound
    auto w = track->write(au, std::chrono::steady_clock::now(), 33ms);
    if (!w) {
      // Dropped for now: the next frame may fit.
      EXPECT_EQ(w.error(), temporary_error("the video queue is full; the frame was dropped"));
      ++dropped;
    }
  }
  EXPECT_GT(dropped, 0);
}

// Whether `port` on loopback can be bound right now with a socket of `type`.
bool loopback_port_free(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

// A loopback port that the kernel gives out as free for UDP and that is free for TCP too (the
// ICE agent may open both); 0 when none is found. Another program may still take it before
// the agent binds it.
std::uint16_t free_loopback_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool named = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    const std::uint16_t port = ntohs(a.sin_port);
    if (named && port != 0 && loopback_port_free(SOCK_STREAM, port)) return port;
  }
  return 0;
}

TEST(GstWebrtc, BindAddressesLimitTheCandidates) {
  auto loopback = answer({{}, {"127.0.0.1:0"}}, browser_offer(), 1, std::make_shared<Events>());
  if (!loopback && loopback.error() == "this build cannot limit the ICE agent to local addresses") {
    GTEST_SKIP() << loopback.error();
  }
  ASSERT_TRUE(loopback) << loopback.error();
  auto lines = candidate_lines(*loopback);
  ASSERT_FALSE(lines.empty()) << *loopback;
  for (const auto& l : lines) EXPECT_NE(l.find(" 127.0.0.1 "), std::string::npos) << l;

  auto any = answer({{}, {"0.0.0.0:0"}}, browser_offer(), 1, std::make_shared<Events>());
  ASSERT_TRUE(any) << any.error();
  EXPECT_FALSE(candidate_lines(*any).empty());

  // A fixed port, chosen free now; should another program take it before the agent binds
  // it, gathering fails and the next free port is tried.
  std::uint16_t port = 0;
  Result<std::string> fixed = fail(std::string("no free port on loopback"));
  for (int attempt = 0; attempt < 3 && !fixed; ++attempt) {
    port = free_loopback_port();
    if (port == 0) continue;
    fixed = answer({{}, {"127.0.0.1:" + std::to_string(port)}}, browser_offer(), 1,
                   std::make_shared<Events>());
  }
  ASSERT_TRUE(fixed) << fixed.error();
  const std::string host = " 127.0.0.1 " + std::to_string(port) + " typ host";
  EXPECT_NE(fixed->find(host), std::string::npos) << *fixed;
}

TEST(GstWebrtc, UnusableConfigurationsAreRefusedWithText) {
  const std::vector<PeerConfig> configs = {
      {{}, {"localhost:0"}},
      {{}, {"127.0.0.1"}},
      {{}, {"127.0.0.1:70000"}},
      {{}, {"127.0.0.1:1000", "0.0.0.0:1001"}},
      {{{{"http://example.invalid"}, "", ""}}, {}},
      {{{{"stun:"}, "", ""}}, {}},
  };
  for (const auto& c : configs) {
    auto pc = create_peer_connection(c, std::make_shared<Events>());
    ASSERT_FALSE(pc);
    EXPECT_FALSE(pc.error().text.empty());
  }
  EXPECT_FALSE(create_peer_connection({}, nullptr));
  // A STUN server (with or without a port) is accepted, even one whose name does not resolve.
  auto stun = create_peer_connection(
      {{{{"stun:stun.example.invalid", "stun:198.51.100.1:3478"}, "", ""}}, {}},
      std::make_shared<Events>());
  EXPECT_TRUE(stun) << stun.error();
}

// A STUN server that cannot be found must not hold the answer until its time limit: gathering
// completes with the host's own candidates.
TEST(GstWebrtc, UnresolvableStunServerStillCompletesGathering) {
  auto events = std::make_shared<Events>();
  const auto start = std::chrono::steady_clock::now();
  auto sdp =
      answer({{{{"stun:stun.example.invalid:3478"}, "", ""}}, {}}, browser_offer(), 1u, events);
  ASSERT_TRUE(sdp) << sdp.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(sdp->find("a=candidate:"), std::string::npos) << *sdp;
}

TEST(GstWebrtc, DescriptionsThatCannotBeUsedAreRefusedWithText) {
  const std::vector<SessionDescription> cases = {
      {"offer", "hello"},
      {"offer", ""},
      {"offer", "{\"type\":\"offer\"}"},
      {"offer", "v=0\r\n"},
      {"banana", browser_offer()},
      {"answer", browser_offer()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + ": " + c.sdp.substr(0, 20));
    auto pc = create_peer_connection({}, std::make_shared<Events>());
    ASSERT_TRUE(pc) << pc.error();
    auto r = (*pc)->set_remote_description(c);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    // Without a remote offer there is nothing to answer.
    auto a = (*pc)->create_answer();
    ASSERT_FALSE(a);
    EXPECT_FALSE(a.error().text.empty());
    EXPECT_FALSE((*pc)->local_description());
  }
}

TEST(GstWebrtc, CloseIsIdempotentAndReportsClosedOnce) {
  auto events = std::make_shared<Events>();
  auto pc = create_peer_connection({}, events);
  ASSERT_TRUE(pc) << pc.error();
  (*pc)->close();
  (*pc)->close();
  EXPECT_EQ((*pc)->state(), PeerState::Closed);
  auto set = (*pc)->set_remote_description({"offer", browser_offer()});
  ASSERT_FALSE(set);
  // A closed connection is not used again: a new one is made.
  EXPECT_EQ(set.error(), start_again_error("the connection is closed"));
  EXPECT_FALSE((*pc)->create_answer());
  EXPECT_FALSE((*pc)->local_description());
  std::lock_guard lock(events->mu);
  EXPECT_EQ(std::count(events->states.begin(), events->states.end(), PeerState::Closed), 1);
}

// Each connection gives back everything it took: its pipeline is freed once it is closed and
// destroyed, and the process's open files and threads come back to where they were.
// Threads that allocate at the same moment share a few malloc arenas instead of getting one
// each: memory freed in an arena of its own stays with the process, session after session.
TEST(GstWebrtc, ThreadsAllocatingAtOnceShareFewMallocArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer has its own allocator";
#else
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) GTEST_SKIP() << "MALLOC_ARENA_MAX decides";
  constexpr int kThreads = 24;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      ++ready;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      lock.unlock();
      for (int n = 0; n < 2000; ++n) {
        void* volatile p = std::malloc(static_cast<std::size_t>(64 + n % 4096));
        std::free(p);
      }
      lock.lock();
      cv.wait(lock, [&] { return !go; });  // every thread stays until all have allocated
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready == kThreads; });
    go = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(300ms);
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  malloc_info(0, out);
  std::fclose(out);
  std::string info(text, size);
  std::free(text);
  {
    std::lock_guard lock(mu);
    go = false;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  int heaps = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++heaps;
  }
  EXPECT_GE(heaps, 1);
  EXPECT_LE(heaps, 2) << info.substr(0, 400);
#endif
}

TEST(GstWebrtc, ConnectionsLeaveNothingBehind) {
  using testing::Finalised;
  // One whole answer with gathering; a connection refused at its offer; one destroyed
  // without an explicit close.
  enum class Kind { Answered, BadOffer, DroppedWithoutClose };
  auto cycle = [](Kind kind) {
    auto pc = create_peer_connection({}, std::make_shared<Events>());
    ASSERT_TRUE(pc) << pc.error();
    void* pipeline = gst_testing::pipeline(**pc);
    ASSERT_NE(pipeline, nullptr);
    Finalised gone(pipeline);
    Finalised agent_gone(gst_testing::ice_agent(**pc));
    if (kind == Kind::BadOffer) {
      EXPECT_FALSE((*pc)->set_remote_description({"offer", "v=0\r\nnot a description"}));
    } else {
      ASSERT_TRUE((*pc)->set_remote_description({"offer", browser_offer()}));
      auto track = (*pc)->add_h264_track(
          {"nivra-screen", "screen", 9, constrained_baseline(), std::nullopt});
      ASSERT_TRUE(track) << track.error();
      auto a = (*pc)->create_answer();
      ASSERT_TRUE(a) << a.error();
      ASSERT_TRUE((*pc)->set_local_description(*a));
      EXPECT_TRUE((*pc)->wait_gathering_complete(10s));
      const std::uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
      EXPECT_TRUE((*track)->write(au, std::chrono::steady_clock::now(), 33ms));
    }
    if (kind != Kind::DroppedWithoutClose) (*pc)->close();
    pc = fail(std::string("dropped"));
    EXPECT_TRUE(gone.wait(5s)) << "the pipeline was not freed";
    EXPECT_TRUE(agent_gone.wait(5s)) << "the ICE agent was not freed";
  };
  // The first connection starts what GStreamer keeps for the whole process.
  ASSERT_NO_FATAL_FAILURE(cycle(Kind::Answered));
  const auto baseline = testing::settle_to({0, 0}, 500ms);
  for (Kind kind : {Kind::Answered, Kind::BadOffer, Kind::DroppedWithoutClose}) {
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(cycle(kind));
  }
  auto after = testing::settle_to(baseline, 5s);
  EXPECT_LE(after.files, baseline.files);
  EXPECT_LE(after.threads, baseline.threads);
}

// Run by its own test entry with an empty GStreamer plugin path.
TEST(GstWebrtcMissingPlugins, StartUpCheckNamesWhatIsMissing) {
  if (std::getenv("NIVRA_EXPECT_NO_PLUGINS") == nullptr)
    GTEST_SKIP() << "needs an empty plugin path";
  auto pc = create_peer_connection({}, std::make_shared<Events>());
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error(),
            "missing GStreamer plugins: nice, webrtc, dtls, srtp, rtpmanager, sctp, app, rtp");
  // The check is made once; the answer stays the same.
  auto again = create_peer_connection({}, std::make_shared<Events>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), pc.error());
}

}  // namespace
}  // namespace nivra::platform::webrtc

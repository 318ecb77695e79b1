// Which of the viewer's H.264 entries the answer uses, and how the stack's answer is finished.
#include "remote/sdp.h"

#include <gtest/gtest.h>

#include <vector>

namespace nivra::remote::sdp {
namespace {

std::string offer(const std::string& video_section) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n" +
         video_section + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
}

// A browser's usual order: Baseline before Constrained Baseline, then Main and High, with
// mode-0 twins and RTX entries between them.
const std::string kBrowser =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 108 109 114 116 41\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n"
    "a=rtpmap:114 H264/90000\r\n"
    "a=fmtp:114 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:116 H264/90000\r\n"
    "a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:41 H264/90000\r\n"
    "a=fmtp:41 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f\r\n";

TEST(ChooseH264, PrefersConstrainedBaselineModeOneUnderTheViewersNumber) {
  auto c = choose_h264(offer(kBrowser));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload_type, 108);
  EXPECT_EQ(c->profile_level_id, "42e01f");
  EXPECT_TRUE(c->level_asymmetry_allowed);
}

TEST(ChooseH264, Cases) {
  struct Case {
    const char* name;
    std::string video;
    std::optional<int> pt;
    std::string plid;
  };
  const std::vector<Case> cases = {
      {"constrained baseline at another level, listed first",
       "m=video 9 RTP/SAVPF 120 121\r\na=rtpmap:120 H264/90000\r\n"
       "a=fmtp:120 packetization-mode=1;profile-level-id=42C028\r\n"
       "a=rtpmap:121 h264/90000\r\na=fmtp:121 packetization-mode=1;profile-level-id=42e01f\r\n",
       120, "42C028"},
      {"baseline only",
       "m=video 9 RTP/SAVPF 99\r\na=rtpmap:99 H264/90000\r\na=fmtp:99 packetization-mode=1\r\n", 99,
       "420010"},
      {"mode 0 only",
       "m=video 9 RTP/SAVPF 99\r\na=rtpmap:99 H264/90000\r\n"
       "a=fmtp:99 packetization-mode=0;profile-level-id=42e01f\r\n",
       std::nullopt, ""},
      {"no fmtp means mode 0", "m=video 9 RTP/SAVPF 99\r\na=rtpmap:99 H264/90000\r\n", std::nullopt,
       ""},
      {"main and high only",
       "m=video 9 RTP/SAVPF 116 41\r\na=rtpmap:116 H264/90000\r\n"
       "a=fmtp:116 packetization-mode=1;profile-level-id=4d001f\r\na=rtpmap:41 H264/90000\r\n"
       "a=fmtp:41 packetization-mode=1;profile-level-id=640c1f\r\n",
       std::nullopt, ""},
      {"VP8 only", "m=video 9 RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", std::nullopt, ""},
      {"rejected section",
       "m=video 0 RTP/SAVPF 108\r\na=rtpmap:108 H264/90000\r\n"
       "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n",
       std::nullopt, ""},
      {"entry not in the format list",
       "m=video 9 RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:108 H264/90000\r\n"
       "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n",
       std::nullopt, ""},
      {"bad profile-level-id",
       "m=video 9 RTP/SAVPF 108\r\na=rtpmap:108 H264/90000\r\n"
       "a=fmtp:108 packetization-mode=1;profile-level-id=42e0zz\r\n",
       std::nullopt, ""},
      {"payload number out of range",
       "m=video 9 RTP/SAVPF 300\r\na=rtpmap:300 H264/90000\r\n"
       "a=fmtp:300 packetization-mode=1;profile-level-id=42e01f\r\n",
       std::nullopt, ""},
      {"no video section", "", std::nullopt, ""},
      {"bare line feeds",
       "m=video 9 RTP/SAVPF 108\na=rtpmap:108 H264/90000\n"
       "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\n",
       108, "42e01f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = choose_h264(offer(c.video));
    ASSERT_EQ(got.has_value(), c.pt.has_value());
    if (got) {
      EXPECT_EQ(got->payload_type, *c.pt);
      EXPECT_EQ(got->profile_level_id, c.plid);
      EXPECT_FALSE(got->level_asymmetry_allowed);
    }
  }
}

TEST(ChooseH264, OnlyTheFirstVideoSectionCounts) {
  std::string two =
      "m=video 9 RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"
      "m=video 9 RTP/SAVPF 108\r\na=rtpmap:108 H264/90000\r\n"
      "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n";
  EXPECT_FALSE(choose_h264(offer(two)));
}

TEST(ChooseH264, NotSdpAtAll) {
  for (const std::string text :
       {"", "hello", "{\"type\":\"offer\"}", "m=video", "m=video 9\r\na=rtpmap:\r\na=fmtp:x"}) {
    EXPECT_FALSE(choose_h264(text)) << text;
  }
}

TEST(SessionDescription, Cases) {
  std::string lf_only = offer(kBrowser);
  for (size_t at; (at = lf_only.find("\r\n")) != std::string::npos;) lf_only.erase(at, 1);
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {offer(kBrowser), true},
      {lf_only, true},
      {offer("") + "\r\n\r\n", true},                                  // empty lines at the end
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=audio 9 RTP/AVP 0", true},  // no line end at the end
      {"\r\n" + offer(""), false},                                     // not v=0 at the very start
      {"v=1\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=audio 9 RTP/AVP 0\r\n", false},
      {"v=0\r\ns=-\r\nt=0 0\r\n", false},                                   // no origin, no media
      {"v=0\r\nm=audio 9 RTP/AVP 0\r\no=- 1 2 IN IP4 0.0.0.0\r\n", false},  // origin too late
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n", false},                         // no media
      {offer("") + "this is no line\r\n", false},
      {offer("") + "A=upper\r\n", false},
      {"this is not a session description", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_description(c.text), c.reads) << c.text;
}

// The viewer lists the playout-delay header extension in its video section.
TEST(PlayoutDelay, TheOffersIdForItsFirstVideoSection) {
  const std::string uri(kPlayoutDelayUri);
  struct Case {
    const char* name;
    std::string offer;
    std::optional<uint8_t> id;
  };
  const std::vector<Case> cases = {
      {"listed", offer(kBrowser + "a=extmap:12 " + uri + "\r\n"), 12},
      {"with a direction", offer(kBrowser + "a=extmap:5/recvonly " + uri + "\r\n"), 5},
      {"bare line feeds", "m=video 9 RTP/SAVPF 108\na=extmap:3 " + uri + "\n", 3},
      {"not listed", offer(kBrowser + "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"),
       std::nullopt},
      {"only in another section",
       "m=audio 9 RTP/SAVPF 111\r\na=extmap:6 " + uri + "\r\n" + kBrowser, std::nullopt},
      {"only in a second video section", offer(kBrowser + kBrowser + "a=extmap:6 " + uri + "\r\n"),
       std::nullopt},
      {"a rejected section", "m=video 0 RTP/SAVPF 108\r\na=extmap:6 " + uri + "\r\n", std::nullopt},
      {"an id the one-byte form cannot carry", offer(kBrowser + "a=extmap:15 " + uri + "\r\n"),
       std::nullopt},
      {"an id that is no number", offer(kBrowser + "a=extmap:x " + uri + "\r\n"), std::nullopt},
      {"the viewer only sends it", offer(kBrowser + "a=extmap:7/sendonly " + uri + "\r\n"),
       std::nullopt},
      {"a longer URI", offer(kBrowser + "a=extmap:7 " + uri + "-2\r\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(playout_delay_id(c.offer), c.id);
  }
}

// The stack's answer: a video section with our source (and its retransmission source) whose
// msid names a made-up track, an H.264 format line without the profile, and a data section.
const std::string kStackAnswer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:0\r\na=sendonly\r\n"
    "a=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1\r\n"
    "a=ssrc:1234 msid:nivra-screen webrtctransceiver0\r\na=ssrc:1234 cname:x\r\n"
    "a=ssrc:5678 msid:nivra-screen webrtctransceiver0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";

TEST(FinishAnswer, Cases) {
  const H264Choice cb{108, "42e01f", true};
  const H264Choice baseline{108, "42001f", false};
  struct Case {
    const char* name;
    std::string answer;
    uint32_t ssrc;
    std::optional<H264Choice> codec;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::optional<uint8_t> playout_delay = std::nullopt;
  };
  const std::string delay = "a=extmap:9 " + std::string(kPlayoutDelayUri) + "\r\n";
  const std::vector<Case> cases = {
      {"our section gets msid and the full format line",
       kStackAnswer,
       1234,
       cb,
       {"a=msid:nivra-screen screen\r\nm=application", "a=ssrc:1234 msid:nivra-screen screen\r\n",
        "a=ssrc:5678 msid:nivra-screen screen\r\n",
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"},
       {"webrtctransceiver", "a=fmtp:108 packetization-mode=1\r\n"}},
      {"no level asymmetry when the entry had none",
       kStackAnswer,
       1234,
       baseline,
       {"a=fmtp:108 packetization-mode=1;profile-level-id=42001f\r\n"},
       {"level-asymmetry"}},
      {"an existing msid line is rewritten, not doubled",
       "m=video 9 RTP/SAVPF 108\r\na=msid:x y\r\na=ssrc:7 msid:x y\r\n",
       7,
       cb,
       {"a=msid:nivra-screen screen\r\na=ssrc:7 msid:nivra-screen screen\r\n"},
       {"a=msid:x y"}},
      {"without a codec only the msid changes",
       kStackAnswer,
       1234,
       std::nullopt,
       {"a=msid:nivra-screen screen", "a=fmtp:108 packetization-mode=1\r\n"},
       {"profile-level-id"}},
      {"another source leaves the answer alone",
       kStackAnswer,
       999,
       cb,
       {"a=ssrc:1234 msid:nivra-screen webrtctransceiver0", "a=fmtp:108 packetization-mode=1\r\n"},
       {"a=msid:"}},
      {"the data section tells the largest message",
       kStackAnswer,
       1234,
       cb,
       {"a=mid:1\r\na=max-message-size:" + std::to_string(kMaxMessageSize) + "\r\n"},
       {}},
      {"after the SCTP port, once; a size of the stack's is replaced",
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\na=mid:1\r\n"
       "a=max-message-size:262144\r\nm=video 9 RTP/SAVPF 108\r\na=ssrc:7 msid:x y\r\n",
       7,
       cb,
       {"a=sctp-port:5000\r\na=mid:1\r\na=max-message-size:" + std::to_string(kMaxMessageSize) +
        "\r\nm=video"},
       {"262144"}},
      {"the SCTP port is followed by the size",
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\na=mid:1\r\n",
       7,
       cb,
       {"a=sctp-port:5000\r\na=max-message-size:" + std::to_string(kMaxMessageSize) + "\r\n"},
       {}},
      {"no data section, no size",
       "m=video 9 RTP/SAVPF 108\r\na=ssrc:7 msid:x y\r\n",
       7,
       cb,
       {},
       {"max-message-size"}},
      {"bare line feeds and empty lines",
       "v=0\n\nm=video 9 RTP/SAVPF 108\na=ssrc:1 msid:a b\n",
       1,
       std::nullopt,
       {"a=ssrc:1 msid:nivra-screen screen\r\n"},
       {"\r\n\r\n"}},
      {"the playout delay is answered in our section under the offer's id",
       kStackAnswer,
       1234,
       cb,
       {delay + "m=application"},
       {},
       9},
      {"no playout delay unless offered", kStackAnswer, 1234, cb, {}, {"extmap"}},
      {"a playout delay the stack answered already is not doubled",
       "m=video 9 RTP/SAVPF 108\r\n" + delay + "a=ssrc:7 msid:x y\r\n",
       7,
       cb,
       {"RTP/SAVPF 108\r\n" + delay + "a=ssrc:7 msid:nivra-screen screen\r\na=msid"},
       {},
       9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.playout_delay) {
      auto again =
          finish_answer(c.answer, c.ssrc, "nivra-screen", "screen", c.codec, c.playout_delay);
      auto twice = finish_answer(again, c.ssrc, "nivra-screen", "screen", c.codec, c.playout_delay);
      EXPECT_EQ(twice, again);
    }
    auto out = finish_answer(c.answer, c.ssrc, "nivra-screen", "screen", c.codec, c.playout_delay);
    for (const auto& p : c.present) EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
  }
}

}  // namespace
}  // namespace nivra::remote::sdp

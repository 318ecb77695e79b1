// The decisions about session descriptions that this side makes around the WebRTC stack:
// which of the viewer's H.264 entries the screen track uses, and the finishing of the
// stack's answer text (the track's msid and the full H.264 format line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nivra::remote::sdp {

// The offer's H.264 entry that our stream fits: packetization mode 1 and a profile whose
// decoder takes Constrained Baseline. First choice: Constrained Baseline itself
// (profile_idc 0x42 with the constraint_set1 flag, "42e0..", "4240.."); second: Baseline
// ("4200..", also the default when profile-level-id is absent). The level is not compared:
// the entry's own profile-level-id goes into the answer. Main and High entries are not
// used. `payload_type` is the viewer's number for the entry.
struct H264Choice {
  uint8_t payload_type = 0;
  std::string profile_level_id;  // six hex digits as the offer wrote them
  bool level_asymmetry_allowed = false;

  bool operator==(const H264Choice&) const = default;
};

// Chooses among the H.264 entries of the offer's first video section; none when the offer
// has no video section, a rejected one, or no usable H.264 entry. `offer` is SDP text.
[[nodiscard]] std::optional<H264Choice> choose_h264(std::string_view offer);

// Whether `text` reads as SDP: the line "v=0" at its very start, every line of the form "x=...", an
// origin line before the first media section, and at least one media section. Empty lines and CRLF
// or LF line ends are taken.
[[nodiscard]] bool is_session_description(std::string_view text);

// The largest data-channel message this side takes whole, told to the viewer in the answer.
// GStreamer's SCTP receiver (1.22) delivers a longer message in pieces of about 64 KiB, each
// reported as a message of its own, with nothing that tells where the message ends.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;

// The RTP header extension through which the sender asks the viewer to show each frame as
// soon as it is decoded (a minimum and maximum playout delay, here both 0).
inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The id under which the offer's first video section lists the playout-delay extension; none
// when it does not, when the section is rejected, when the viewer would only send it, or when
// the id is outside 1 to 14 (the one-byte header form that the packets use).
[[nodiscard]] std::optional<uint8_t> playout_delay_id(std::string_view offer);

// The stack's answer finished for the media section that carries `ssrc`: its msid (the
// a=msid line and the a=ssrc msid attributes) names `stream_id` and `track_id`, and with a
// codec its H.264 format line carries the chosen entry's profile-level-id (and level
// asymmetry), which the stack leaves out; with `playout_delay` the section answers the
// playout-delay extension under that id (once); the data channel's section carries
// a=max-message-size with kMaxMessageSize. Other sections and an answer without that source
// are left as they are; lines end in CRLF and empty lines are dropped.
[[nodiscard]] std::string finish_answer(std::string_view answer, uint32_t ssrc,
                                        std::string_view stream_id, std::string_view track_id,
                                        const std::optional<H264Choice>& codec,
                                        std::optional<uint8_t> playout_delay = std::nullopt);

}  // namespace nivra::remote::sdp

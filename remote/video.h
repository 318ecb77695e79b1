// The outgoing screen track of a session: one H.264 video track, stream "nivra-screen",
// track "screen", sent to the viewer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/webrtc.h"
#include "remote/error.h"
#include "remote/sdp.h"
#include "rt/mutex.h"

namespace nivra::remote {

namespace video {

// One RTCP feedback entry of a codec: type and parameter ("nack" ""; "nack" "pli").
struct Feedback {
  std::string type;
  std::string parameter;
};

// A codec capability as the negotiation offers it.
struct Codec {
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string fmtp;
  std::vector<Feedback> feedback;
};

// The one codec this computer sends: H.264 Constrained Baseline level 3.1, packetization
// mode 1.
[[nodiscard]] Codec h264();

// The media engine a peer connection is built with: exactly one video codec under one
// payload type. The screen track takes its codec from here (the WebRTC layer's own
// interceptors, retransmission and reports, come with the stack).
struct MediaEngine {
  Codec codec;
  uint8_t payload_type = 0;
};

[[nodiscard]] nivra::Result<MediaEngine, Error> media_engine();

// The engine's codec as the track sends it for the viewer's chosen H.264 entry: the viewer's
// payload type and profile, the engine's clock rate and feedback.
[[nodiscard]] nivra::platform::webrtc::H264Codec track_codec(const MediaEngine& engine,
                                                             const sdp::H264Choice& choice);

}  // namespace video

// The outgoing screen track. Shared by the session loop and the video pump.
class VideoOut {
 public:
  // The stream and track ids the viewer sees in the answer (its msid).
  static constexpr const char* kStreamId = "nivra-screen";
  static constexpr const char* kTrackId = "screen";

  // Attaches a new track with a random synchronisation source to the peer connection, after
  // the remote description was set and before the answer is created. The codec is the media
  // engine's, under the viewer's number for its best-fitting H.264 entry (sdp::choose_h264);
  // none when the viewer offered no usable H.264. Errors: those of video::media_engine;
  // Remote "randomness unavailable"; Channel with the stack's text.
  [[nodiscard]] static nivra::Result<std::shared_ptr<VideoOut>, Error> attach(
      nivra::platform::webrtc::PeerConnection& pc);

  // Sends one encoded frame (an Annex B access unit) with the given duration, time-stamped
  // with `captured` (the capture time of its picture on the monotonic clock), or now when
  // none is given. Writes go one at a time: the track's lock is held across the
  // hand-over to the stack. Errors: Channel "the viewer accepted no H.264" while no codec was
  // negotiated (asked again on every write); Channel with the stack's text.
  [[nodiscard]] nivra::Result<nivra::Unit, Error> write(
      std::span<const uint8_t> frame, std::chrono::nanoseconds duration,
      std::optional<std::chrono::steady_clock::time_point> captured = std::nullopt);

  // Sets what is called each time the viewer asks for a key frame on its own (an RTCP PLI or
  // FIR, as a browser sends after losing a picture it cannot repair), replacing any earlier
  // sink; null stops the calls. Called on the stack's threads: the sink only notes the
  // request (an atomic store) and never blocks.
  void on_keyframe_request(std::function<void()> sink) {
    track_->on_keyframe_request(std::move(sink));
  }

  [[nodiscard]] uint32_t ssrc() const { return ssrc_; }
  // The viewer's H.264 entry that the track uses, none when there was no usable one.
  [[nodiscard]] const std::optional<sdp::H264Choice>& codec() const { return codec_; }
  // The offer's id of the playout-delay header extension, which the track's packets carry
  // (with no delay) and the answer names; none when the viewer did not offer it.
  [[nodiscard]] std::optional<uint8_t> playout_delay() const { return playout_delay_; }

  VideoOut(std::shared_ptr<nivra::platform::webrtc::VideoTrack> track, uint32_t ssrc,
           std::optional<sdp::H264Choice> codec,
           std::optional<uint8_t> playout_delay = std::nullopt)
      : track_(std::move(track)),
        ssrc_(ssrc),
        codec_(std::move(codec)),
        playout_delay_(playout_delay) {}
  VideoOut(const VideoOut&) = delete;
  VideoOut& operator=(const VideoOut&) = delete;

 private:
  std::shared_ptr<nivra::platform::webrtc::VideoTrack> track_;
  rt::Mutex<std::optional<uint8_t>> payload_type_;
  uint32_t ssrc_;
  std::optional<sdp::H264Choice> codec_;
  std::optional<uint8_t> playout_delay_;
};

}  // namespace nivra::remote

// The outgoing screen track of a session: one H.264 video track, stream "nivra-screen",
// track "screen", sent to the viewer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc.h"
#include "remote/error.h"
#include "rt/mutex.h"
#include "sync-proto/result.h"

namespace remote {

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
// payload type. The WebRTC layer fixes both in its backend (and registers its own default
// interceptors), so this describes it and has nothing to configure.
struct MediaEngine {
  Codec codec;
  uint8_t payload_type = 0;
};

[[nodiscard]] nivra::Result<MediaEngine, Error> media_engine();

}  // namespace video

// The outgoing screen track. Shared by the session loop and the video pump.
class VideoOut {
 public:
  // The stream and track ids the viewer sees in the answer (its msid).
  static constexpr const char* kStreamId = "nivra-screen";
  static constexpr const char* kTrackId = "screen";

  // Attaches a new track with a random synchronisation source to the peer connection, after
  // the remote description was set and before the answer is created. Errors: Remote
  // "randomness unavailable"; Channel with the stack's text.
  [[nodiscard]] static nivra::Result<std::shared_ptr<VideoOut>, Error> attach(
      nivra::platform::webrtc::PeerConnection& pc);

  // Sends one encoded frame (an Annex B access unit) with the given duration, time-stamped
  // now on the monotonic clock. Writes go one at a time: the track's lock is held across the
  // hand-over to the stack. Errors: Channel "the viewer accepted no H.264" while no codec was
  // negotiated (asked again on every write); Channel with the stack's text.
  [[nodiscard]] nivra::Result<nivra::Unit, Error> write(std::span<const uint8_t> frame,
                                                        std::chrono::nanoseconds duration);

  [[nodiscard]] uint32_t ssrc() const { return ssrc_; }

  VideoOut(std::shared_ptr<nivra::platform::webrtc::VideoTrack> track, uint32_t ssrc)
      : track_(std::move(track)), ssrc_(ssrc) {}
  VideoOut(const VideoOut&) = delete;
  VideoOut& operator=(const VideoOut&) = delete;

 private:
  std::shared_ptr<nivra::platform::webrtc::VideoTrack> track_;
  rt::Mutex<std::optional<uint8_t>> payload_type_;
  uint32_t ssrc_;
};

}  // namespace remote

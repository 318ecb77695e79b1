#include "remote/video.h"

#include "sync-proto/lib.h"

namespace nivra::remote {

namespace webrtc = nivra::platform::webrtc;
using nivra::fail;
using nivra::Unit;

namespace video {

Codec h264() {
  return Codec{"video/H264",
               90000,
               0,
               "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
               {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}};
}

nivra::Result<MediaEngine, Error> media_engine() { return MediaEngine{h264(), 102}; }

namespace {

bool has_feedback(const Codec& c, std::string_view type, std::string_view parameter) {
  for (const auto& f : c.feedback) {
    if (f.type == type && f.parameter == parameter) return true;
  }
  return false;
}

}  // namespace

// The engine's codec as the track sends it for the viewer's entry.
webrtc::H264Codec track_codec(const MediaEngine& engine, const sdp::H264Choice& choice) {
  webrtc::H264Codec c;
  c.payload_type = choice.payload_type;
  c.clock_rate = engine.codec.clock_rate;
  c.profile_level_id = choice.profile_level_id;
  c.level_asymmetry_allowed = choice.level_asymmetry_allowed;
  c.nack = has_feedback(engine.codec, "nack", "");
  c.nack_pli = has_feedback(engine.codec, "nack", "pli");
  c.ccm_fir = has_feedback(engine.codec, "ccm", "fir");
  return c;
}

}  // namespace video

nivra::Result<std::shared_ptr<VideoOut>, Error> VideoOut::attach(webrtc::PeerConnection& pc) {
  auto random = sync_proto::rand_bytes<4>();
  if (!random) return fail(Error(random.error()));
  const auto& b = *random;
  uint32_t ssrc = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                  static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  auto engine = video::media_engine();
  if (!engine) return fail(engine.error());
  auto remote = pc.remote_description();
  auto choice = remote ? sdp::choose_h264(remote->sdp) : std::nullopt;
  webrtc::VideoTrackOptions options{kStreamId, kTrackId, ssrc, std::nullopt, std::nullopt};
  std::optional<uint8_t> delay;
  if (choice) {
    options.codec = video::track_codec(*engine, *choice);
    delay = sdp::playout_delay_id(remote->sdp);
    options.playout_delay_id = delay;
  }
  auto track = pc.add_h264_track(options);
  if (!track) return fail(Error::channel(track.error().text));
  return std::make_shared<VideoOut>(std::move(*track), ssrc, std::move(choice), delay);
}

nivra::Result<Unit, Error> VideoOut::write(
    std::span<const uint8_t> frame, std::chrono::nanoseconds duration,
    std::optional<std::chrono::steady_clock::time_point> captured) {
  auto pt = payload_type_.lock();
  if (!pt) return fail(Error::channel("aborted"));
  if (!*pt) {
    auto negotiated = track_->payload_type();
    if (!negotiated) return fail(Error::channel("the viewer accepted no H.264"));
    *pt = *negotiated;
  }
  // The stack copies the frame into its sample, once.
  auto r = track_->write(frame, captured.value_or(std::chrono::steady_clock::now()), duration);
  if (!r) return fail(Error::channel(r.error().text));
  return Unit{};
}

}  // namespace nivra::remote

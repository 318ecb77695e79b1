#include "remote/video.h"

#include "sync-proto/lib.h"

namespace remote {

namespace webrtc = nivra::platform::webrtc;
using nivra::fail;
using nivra::Unit;

namespace video {

Codec h264() {
  return Codec{"video/H264",
               webrtc::kH264ClockRate,
               0,
               webrtc::kH264Fmtp,
               {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}};
}

nivra::Result<MediaEngine, Error> media_engine() {
  return MediaEngine{h264(), webrtc::kH264PayloadType};
}

}  // namespace video

nivra::Result<std::shared_ptr<VideoOut>, Error> VideoOut::attach(webrtc::PeerConnection& pc) {
  auto random = sync_proto::rand_bytes<4>();
  if (!random) return fail(Error(random.error()));
  const auto& b = *random;
  uint32_t ssrc = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                  static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  auto track = pc.add_h264_track(webrtc::VideoTrackOptions{kStreamId, kTrackId, ssrc});
  if (!track) return fail(Error::channel(track.error()));
  return std::make_shared<VideoOut>(std::move(*track), ssrc);
}

nivra::Result<Unit, Error> VideoOut::write(std::span<const uint8_t> frame,
                                           std::chrono::nanoseconds duration) {
  auto pt = payload_type_.lock();
  if (!pt) return fail(Error::channel("aborted"));
  if (!*pt) {
    auto negotiated = track_->payload_type();
    if (!negotiated) return fail(Error::channel("the viewer accepted no H.264"));
    *pt = *negotiated;
  }
  // The stack copies the frame into its sample, once.
  auto r = track_->write(frame, std::chrono::steady_clock::now(), duration);
  if (!r) return fail(Error::channel(r.error()));
  return Unit{};
}

}  // namespace remote

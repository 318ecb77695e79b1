// Video compression sessions: H.264 from NV12 pictures, set up property by property, with
// each compressed frame handed as length-prefixed NAL units (plus the parameter sets) to an
// output callback on the session's own thread. Statuses are signed 32-bit numbers, 0 for
// success; an operation that fails returns an Error that carries its status.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/error.h"
#include "platform/media.h"

namespace nivra::platform {

using Status = int32_t;

inline constexpr Status kStatusOk = 0;
inline constexpr Status kErrPropertyNotSupported = -12900;
inline constexpr Status kErrParameter = -12902;
inline constexpr Status kErrInvalidSession = -12903;
inline constexpr Status kErrAllocationFailed = -12904;
inline constexpr Status kErrEncoderFailed = -12911;
inline constexpr Status kErrCouldNotCreateEncoder = -12915;

// The error for a status other than kStatusOk: a session that was invalidated must be made
// again, a failed allocation may pass, everything else is refused for good.
[[nodiscard]] inline Error compression_error(Status status) {
  switch (status) {
    case kErrInvalidSession:
      return {ErrorKind::StartAgain, "the compression session is no longer valid", status};
    case kErrAllocationFailed:
      return {ErrorKind::Temporary, "the encoder is out of memory", status};
    case kErrPropertyNotSupported:
      return {ErrorKind::Permanent, "the setting is not supported", status};
    case kErrParameter:
      return {ErrorKind::Permanent, "a parameter is not valid", status};
    case kErrCouldNotCreateEncoder:
      return {ErrorKind::Permanent, "the encoder could not be created", status};
    default:
      return {ErrorKind::Permanent, "the encoder failed", status};
  }
}

// Nothing for kStatusOk, else the failure with its status.
[[nodiscard]] inline Result<Unit, Error> status_result(Status status) {
  if (status == kStatusOk) return Unit{};
  return nivra::fail(compression_error(status));
}

// The status an operation's result stands for: kStatusOk, or the one its error carries
// (kErrEncoderFailed when it carries none).
template <typename T>
[[nodiscard]] Status status_of(const Result<T, Error>& result) {
  if (result.ok()) return kStatusOk;
  return result.error().status.value_or(kErrEncoderFailed);
}

inline constexpr uint32_t kCodecH264 = 0x61766331;  // 'avc1'

enum class CompressionProperty {
  RealTime,
  AllowFrameReordering,
  ProfileLevel,
  AverageBitRate,
  ExpectedFrameRate,
  MaxKeyFrameInterval,
};

enum class ProfileLevel { H264BaselineAutoLevel, H264MainAutoLevel, H264HighAutoLevel };

using PropertyValue = std::variant<bool, int32_t, ProfileLevel>;

// The H.264 parameter sets of a stream and the size of each unit's length prefix.
struct FormatDescription {
  std::vector<std::vector<uint8_t>> parameter_sets;
  int nal_unit_header_length = 4;
};

// One compressed frame.
struct EncodedSample {
  std::vector<uint8_t> data;  // units, each after a big-endian length prefix
  MediaTime presentation_time{};
  std::shared_ptr<const FormatDescription> format;  // may be absent
  int64_t encode_ns = 0;                            // time spent compressing (diagnostics)
};

// Called on the session's thread for every frame: status 0 with a sample, or a non-zero
// status (or no sample, for a dropped frame).
using CompressionOutputCallback = void (*)(void* context, void* source_frame_context, Status status,
                                           uint32_t info_flags, const EncodedSample* sample);

struct FrameProperties {
  bool force_key_frame = false;
};

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  [[nodiscard]] virtual Result<Unit, Error> set_property(CompressionProperty key,
                                                         const PropertyValue& value) = 0;
  [[nodiscard]] virtual Result<Unit, Error> prepare_to_encode_frames() = 0;
  // Queues one frame; the output follows on the session's thread.
  [[nodiscard]] virtual Result<Unit, Error> encode_frame(PixelBufferRef image,
                                                         MediaTime presentation_time,
                                                         MediaTime duration,
                                                         const FrameProperties* properties) = 0;
  // Delivers every pending frame before it returns.
  [[nodiscard]] virtual Result<Unit, Error> complete_frames(MediaTime until) = 0;
  // Stops the session; no output follows. Idempotent.
  virtual void invalidate() = 0;
};

class VideoCompression {
 public:
  virtual ~VideoCompression() = default;
  // A new session, or the failure with its status.
  [[nodiscard]] virtual Result<std::unique_ptr<CompressionSession>, Error> create_session(
      int32_t width, int32_t height, uint32_t codec, CompressionOutputCallback callback,
      void* context) = 0;
};

// The compressor in use: libx264 unless a test put another one in place.
[[nodiscard]] std::shared_ptr<VideoCompression> video_compression();

}  // namespace nivra::platform

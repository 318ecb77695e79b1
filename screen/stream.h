// A stream of one display: its capture joined to an encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "screen/capture.h"
#include "screen/encoder.h"

namespace nivra::screen {

// The encoder slot, shared by the stream and its frame callback.
struct EncoderSlot {
  std::mutex mutex;
  std::optional<Encoder> encoder;
};

class Stream {
 public:
  // Starts the capture, then the encoder, and asks for a key frame through want_keyframe. A
  // key frame asked for on a still screen comes from the last picture: want_keyframe is the
  // capture's repeat flag (whatever `options` says of it).
  [[nodiscard]] static Result<Stream, std::string> start(
      std::optional<uint32_t> display, uint64_t max_width, uint64_t max_height, uint32_t fps,
      uint32_t bitrate, std::shared_ptr<std::atomic<bool>> want_keyframe, EncodedCallback on_frame,
      capture::StartOptions options = {});
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  // Stops the capture, then completes and stops the encoder.
  ~Stream();

  [[nodiscard]] Result<Unit, std::string> set_bitrate(uint32_t bitrate);
  // Whether the capture ended by itself (its display went away, moved or changed its size).
  [[nodiscard]] capture::Ended ended() const {
    return capture_ ? capture_->ended() : capture::Ended::no;
  }

  uint64_t width = 0;
  uint64_t height = 0;

 private:
  Stream(std::shared_ptr<EncoderSlot> slot, capture::Capture capture);
  void stop();

  std::shared_ptr<EncoderSlot> slot_;
  std::optional<capture::Capture> capture_;
};

}  // namespace nivra::screen

// The H.264 encoder: pictures in, Annex B access units out to a callback on the encoder's
// threads. One frame at a time is in the compressor; a picture that comes while it is busy
// waits in place of any picture that waits already, which is dropped (its key-frame request
// passes on to the newer one): an encoder that falls behind skips pictures instead of building
// a queue of old ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/compression.h"
#include "platform/media.h"

namespace nivra::screen {

struct EncodedFrame {
  std::vector<uint8_t> annexb;
  int64_t pts_us = 0;
  bool is_keyframe = false;
};

// Called from the encoder's threads with every encoded frame; must not block.
using EncodedCallback = std::function<void(EncodedFrame)>;

class Encoder {
 public:
  // Encoder::new.
  [[nodiscard]] static Result<Encoder, std::string> create(uint32_t width, uint32_t height,
                                                           uint32_t fps, uint32_t bitrate,
                                                           EncodedCallback on_frame);
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  // Delivers the pending frames, then stops.
  ~Encoder();

  // Hands a picture to the compressor, or keeps it as the next one while the compressor is
  // busy (see above).
  [[nodiscard]] Result<Unit, std::string> encode(platform::PixelBufferRef picture,
                                                 const platform::MediaTime& pts,
                                                 bool force_keyframe);
  [[nodiscard]] Result<Unit, std::string> set_bitrate(uint32_t bitrate);

  uint32_t width = 0;
  uint32_t height = 0;

  // Pictures dropped because a newer one came while they waited.
  [[nodiscard]] uint64_t dropped() const;

  // The picture that waits for the compressor.
  struct Waiting {
    platform::PixelBufferRef picture;
    platform::MediaTime pts;
    bool force_keyframe = false;
  };

  // The callback behind its lock; its address is the session's output context. The gate
  // (behind a lock of its own) says whether a frame is in the compressor and which picture
  // waits; `session` is cleared when the encoder goes, so that no output hands it more.
  struct Context {
    std::mutex mutex;
    EncodedCallback callback;
    bool orphaned = false;  // its encoder is gone; freed after the running callback returns

    std::mutex gate;
    platform::CompressionSession* session = nullptr;
    bool busy = false;
    std::optional<Waiting> waiting;
    bool key_owed = false;  // a forced frame could not be handed over: the next one is
    uint64_t dropped = 0;

    // One frame left the compressor: the waiting picture, if any, goes in.
    void frame_done();
  };

 private:
  Encoder(std::unique_ptr<platform::CompressionSession> session, std::unique_ptr<Context> context,
          uint32_t width, uint32_t height);
  void destroy();

  std::unique_ptr<platform::CompressionSession> session_;
  std::unique_ptr<Context> context_;
};

namespace encoder {

// The session's output callback.
void on_encoded(void* context, void* source_frame_context, platform::Status status,
                uint32_t info_flags, const platform::EncodedSample* sample);

// Sets one session property.
[[nodiscard]] Result<Unit, std::string> prop(platform::CompressionSession& session,
                                             platform::CompressionProperty key,
                                             const platform::PropertyValue& value);

// A presentation time in microseconds: 0 when the time scale is not positive, saturated to
// the 64-bit range.
[[nodiscard]] int64_t pts_us(const platform::MediaTime& time);

}  // namespace encoder

}  // namespace nivra::screen

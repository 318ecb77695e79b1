#include "screen/stream.h"

namespace nivra::screen {

Result<Stream, std::string> Stream::start(std::optional<uint32_t> display, uint64_t max_width,
                                          uint64_t max_height, uint32_t fps, uint32_t bitrate,
                                          std::shared_ptr<std::atomic<bool>> want_keyframe,
                                          EncodedCallback on_frame, capture::StartOptions options) {
  auto slot = std::make_shared<EncoderSlot>();
  capture::FrameCallback frame_callback = [slot, want_keyframe](platform::PixelBufferRef picture,
                                                                const platform::MediaTime& pts) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->encoder) {
        bool force = want_keyframe->exchange(false, std::memory_order_seq_cst);
        (void)slot->encoder->encode(picture, pts, force);  // a failed frame is dropped
      }
    }
    picture.reset();  // released after the slot is unlocked
  };

  // A key frame asked for while the screen is still comes from the last picture, sent again.
  options.repeat_when = want_keyframe;
  auto capture = capture::start(display, max_width, max_height, fps, std::move(frame_callback),
                                std::move(options));
  if (!capture) return nivra::fail(std::move(capture).error());

  auto encoder =
      Encoder::create(static_cast<uint32_t>(capture->width), static_cast<uint32_t>(capture->height),
                      fps, bitrate, std::move(on_frame));
  if (!encoder) return nivra::fail(std::move(encoder).error());  // the capture stops here

  {
    std::lock_guard lock(slot->mutex);
    slot->encoder.emplace(std::move(encoder).value());
  }
  want_keyframe->store(true, std::memory_order_seq_cst);
  return Stream(std::move(slot), std::move(capture).value());
}

Stream::Stream(std::shared_ptr<EncoderSlot> slot, capture::Capture capture)
    : width(capture.width),
      height(capture.height),
      slot_(std::move(slot)),
      capture_(std::move(capture)) {}

Stream::Stream(Stream&& other) noexcept
    : width(other.width),
      height(other.height),
      slot_(std::move(other.slot_)),
      capture_(std::move(other.capture_)) {
  other.capture_.reset();
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    stop();
    width = other.width;
    height = other.height;
    slot_ = std::move(other.slot_);
    capture_ = std::move(other.capture_);
    other.capture_.reset();
  }
  return *this;
}

Stream::~Stream() { stop(); }

void Stream::stop() {
  // The capture first, so no new frame is submitted; then the encoder, under the slot lock,
  // which waits for its pending frames to be delivered.
  capture_.reset();
  if (slot_) {
    std::lock_guard lock(slot_->mutex);
    slot_->encoder.reset();
  }
}

Result<Unit, std::string> Stream::set_bitrate(uint32_t bitrate) {
  if (!slot_) return Unit{};
  std::lock_guard lock(slot_->mutex);
  if (!slot_->encoder) return Unit{};
  return slot_->encoder->set_bitrate(bitrate);
}

}  // namespace nivra::screen

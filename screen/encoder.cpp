#include "screen/encoder.h"

#include <limits>
#include <utility>

#include "screen/h264.h"

namespace nivra::screen {
namespace {

__extension__ typedef __int128 Int128;  // a 128-bit intermediate for time conversion

// The context whose callback runs on this thread now, if any.
thread_local Encoder::Context* delivering = nullptr;

std::string refused(platform::Status status) {
  return "VideoToolbox refused a setting (error " + std::to_string(status) + ")";
}

}  // namespace

namespace encoder {

Result<Unit, std::string> prop(platform::CompressionSession& session,
                               platform::CompressionProperty key,
                               const platform::PropertyValue& value) {
  auto set = session.set_property(key, value);
  if (!set) return nivra::fail(refused(platform::status_of(set)));
  return Unit{};
}

int64_t pts_us(const platform::MediaTime& time) {
  if (time.timescale <= 0) return 0;
  Int128 us = static_cast<Int128>(time.value) * 1'000'000 / time.timescale;
  if (us > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (us < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}

void on_encoded(void* context, void*, platform::Status status, uint32_t,
                const platform::EncodedSample* sample) {
  if (!context) return;
  auto* ctx = static_cast<Encoder::Context*>(context);
  bool orphaned = false;
  if (status == platform::kStatusOk && sample) {
    // The sample's bytes stay valid for the whole call; they are read in place.
    std::span<const uint8_t> data(sample->data);

    std::vector<std::span<const uint8_t>> parameter_sets;
    std::size_t prefix = 4;
    if (auto format = sample->format) {
      for (const auto& set : format->parameter_sets) {
        if (set.empty()) continue;
        parameter_sets.emplace_back(set);
      }
      prefix = static_cast<std::size_t>(std::max(format->nal_unit_header_length, 1));
    }
    auto [annexb, key] = h264::to_annexb(data, prefix, parameter_sets);
    EncodedFrame frame{std::move(annexb), pts_us(sample->presentation_time), key};

    std::lock_guard lock(ctx->mutex);
    Encoder::Context* outer = std::exchange(delivering, ctx);
    if (ctx->callback) ctx->callback(std::move(frame));
    delivering = outer;
    orphaned = ctx->orphaned;
  } else {
    // A failed or dropped frame: nothing to deliver, but the compressor is free again.
    std::lock_guard lock(ctx->mutex);
    orphaned = ctx->orphaned;
  }
  ctx->frame_done();
  // The callback destroyed its own encoder: the context was left for us to free once the
  // callback had returned and its lock was let go.
  if (orphaned) delete ctx;
}

}  // namespace encoder

void Encoder::Context::frame_done() {
  std::optional<Waiting> next;  // released after the gate is let go
  std::lock_guard lock(gate);
  busy = false;
  if (!session || !waiting) return;
  next = std::exchange(waiting, std::nullopt);
  const bool force = next->force_keyframe || std::exchange(key_owed, false);
  platform::FrameProperties properties{true};
  busy = true;
  if (!session->encode_frame(next->picture, next->pts, platform::MediaTime{0, 0, 0},
                             force ? &properties : nullptr)) {
    busy = false;  // the picture is lost; a key frame it was to be goes to the next one
    if (force) key_owed = true;
  }
}

Result<Encoder, std::string> Encoder::create(uint32_t width, uint32_t height, uint32_t fps,
                                             uint32_t bitrate, EncodedCallback on_frame) {
  auto context = std::make_unique<Context>();
  context->callback = std::move(on_frame);

  auto created = platform::video_compression()->create_session(
      static_cast<int32_t>(width), static_cast<int32_t>(height), platform::kCodecH264,
      &encoder::on_encoded, context.get());
  if (!created || !*created) {
    return nivra::fail("the hardware video encoder could not start (error " +
                       std::to_string(platform::status_of(created)) + ")");
  }
  std::unique_ptr<platform::CompressionSession> session = std::move(*created);

  using P = platform::CompressionProperty;
  const std::pair<P, platform::PropertyValue> settings[] = {
      {P::RealTime, true},
      {P::AllowFrameReordering, false},
      {P::ProfileLevel, platform::ProfileLevel::H264MainAutoLevel},
      {P::AverageBitRate, static_cast<int32_t>(bitrate)},
      {P::ExpectedFrameRate, static_cast<int32_t>(fps)},
      {P::MaxKeyFrameInterval, static_cast<int32_t>(uint64_t{fps} * 2)},
  };
  for (const auto& [key, value] : settings) {
    auto set = encoder::prop(*session, key, value);
    if (!set) {
      session->invalidate();
      context.reset();
      session.reset();
      return nivra::fail(std::move(set).error());
    }
  }
  (void)session->prepare_to_encode_frames();
  return Encoder(std::move(session), std::move(context), width, height);
}

Encoder::Encoder(std::unique_ptr<platform::CompressionSession> session,
                 std::unique_ptr<Context> context, uint32_t w, uint32_t h)
    : width(w), height(h), session_(std::move(session)), context_(std::move(context)) {
  context_->session = session_.get();
}

Encoder::Encoder(Encoder&& other) noexcept
    : width(other.width),
      height(other.height),
      session_(std::move(other.session_)),
      context_(std::move(other.context_)) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    destroy();
    width = other.width;
    height = other.height;
    session_ = std::move(other.session_);
    context_ = std::move(other.context_);
  }
  return *this;
}

Encoder::~Encoder() { destroy(); }

void Encoder::destroy() {
  if (!session_) return;
  {
    // The waiting picture goes in with the pending ones; outputs from here on hand over
    // nothing more.
    std::lock_guard lock(context_->gate);
    if (context_->waiting) {
      Waiting last = std::move(*context_->waiting);
      context_->waiting.reset();
      platform::FrameProperties properties{true};
      (void)session_->encode_frame(std::move(last.picture), last.pts, platform::MediaTime{0, 0, 0},
                                   last.force_keyframe ? &properties : nullptr);
    }
    context_->session = nullptr;
  }
  // Pending frames still reach the callback; then nothing more comes.
  (void)session_->complete_frames(platform::MediaTime{0, 0, 0});
  session_->invalidate();
  if (delivering == context_.get()) {
    // Destroyed from inside its own callback, on the encoder's thread: the callback and its
    // lock are in use until it returns, so on_encoded frees them then.
    context_->orphaned = true;
    (void)context_.release();
  } else {
    context_.reset();
  }
  session_.reset();
}

Result<Unit, std::string> Encoder::encode(platform::PixelBufferRef picture,
                                          const platform::MediaTime& pts, bool force_keyframe) {
  Context& ctx = *context_;
  std::optional<Waiting> dropped;  // released after the gate is let go
  std::lock_guard lock(ctx.gate);
  if (ctx.busy) {
    if (ctx.waiting) {
      force_keyframe = force_keyframe || ctx.waiting->force_keyframe;
      dropped = std::move(ctx.waiting);
      ++ctx.dropped;
    }
    ctx.waiting = Waiting{std::move(picture), pts, force_keyframe};
    return Unit{};
  }
  force_keyframe = force_keyframe || std::exchange(ctx.key_owed, false);
  platform::FrameProperties force{true};
  ctx.busy = true;
  auto encoded = session_->encode_frame(std::move(picture), pts, platform::MediaTime{0, 0, 0},
                                        force_keyframe ? &force : nullptr);
  if (!encoded) {
    ctx.busy = false;
    if (force_keyframe) ctx.key_owed = true;
    return nivra::fail("a frame could not be encoded (error " +
                       std::to_string(platform::status_of(encoded)) + ")");
  }
  return Unit{};
}

uint64_t Encoder::dropped() const {
  std::lock_guard lock(context_->gate);
  return context_->dropped;
}

Result<Unit, std::string> Encoder::set_bitrate(uint32_t bitrate) {
  return encoder::prop(*session_, platform::CompressionProperty::AverageBitRate,
                       static_cast<int32_t>(bitrate));
}

}  // namespace nivra::screen

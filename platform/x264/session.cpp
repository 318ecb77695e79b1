// H.264 compression sessions on libx264. Properties are collected until the first frame (or
// prepare_to_encode_frames) opens the encoder; afterwards only the bit rate can change. The
// encoder writes length-prefixed units (no start codes) and keeps the parameter sets out of
// the stream; they travel in the format description of every sample. Frames are compressed
// on the session's own thread, which also calls the output callback.
//
// The session keeps its own copy of the previous picture and compares each new one with it,
// macroblock by macroblock (luma and chroma, exactly), or, when the picture's maker tells what
// changed since the picture before it (the capture does), takes the changed parts from there
// without comparing: the macroblocks that did not change are marked constant for the encoder, which
// then skips their analysis (its work on the whole picture, such as reading it in, deblocking and
// interpolating the reference, remains). The encoder still codes such a macroblock afresh when its
// reference was coded at a coarser quantiser than the current one, so the picture converges as it
// would without the marks; key frames get no marks. The rate control has a floor to its quantiser
// (see kMinQuantiser): without it, a still picture would keep getting finer, and so never count as
// unchanged. The marks are only given to an encoder that returns every frame from the call that
// takes it (real time, no reordering: the session's use), and they stay in one array of the
// session's: libx264's own release of the marks, with slice threads, happens when the last slice is
// done, which may be before the others have stopped reading them.
#include <stdint.h>
extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x264/marks.h"
#include "platform/x264/x264.h"

namespace nivra::platform::x264 {
namespace {

struct EncoderCloser {
  void operator()(x264_t* e) const { x264_encoder_close(e); }
};

static_assert(X264_MBINFO_CONSTANT == 1, "the marks of marks.h are the encoder's");

// The finest quantiser the rate control may choose. Finer steps no longer change the picture to
// the eye, but a rate control that aims at the bit rate would take them on a still screen: it
// codes the whole unchanged picture again at every frame, a step finer each time, for as long as
// the bit rate allows, which costs the encoder's full work (and the bit rate) for a frame in
// which only a dot changed. At the floor, unchanged macroblocks are skipped.
constexpr int kMinQuantiser = 18;

// Slice threads for a picture of `pixels`: about one per million pixels (2 at 1920x1080, 8 at
// 3840x2160), at most one per processor. The encoder's own choice (one and a half per processor)
// costs a third more processor time per frame when little of the picture changed, for
// synchronising and for per-slice work on the whole picture, and gains nothing in frame time
// at this size: a whole changed 1920x1080 picture takes under half a frame interval on two.
int slice_threads(int64_t pixels) {
  const auto processors = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<int>(std::clamp<int64_t>((pixels + (1 << 19)) >> 20, 1, processors));
}

// The state of one session, shared by the session object and its worker thread: a session
// destroyed from its own output callback (on the worker) cannot wait for the worker, so the
// worker keeps the state alive until it has returned from that callback.
class Core {
 public:
  Core(int32_t width, int32_t height, bool skip_unchanged, CompressionOutputCallback callback,
       void* context)
      : width_(width),
        height_(height),
        skip_unchanged_(skip_unchanged),
        callback_(callback),
        context_(context) {}

  Status set_property(CompressionProperty key, const PropertyValue& value) {
    std::lock_guard lock(encoder_mutex_);
    if (invalid_.load()) return kErrInvalidSession;
    auto as_bool = std::get_if<bool>(&value);
    auto as_int = std::get_if<int32_t>(&value);
    switch (key) {
      case CompressionProperty::RealTime:
        if (!as_bool) return kErrParameter;
        if (encoder_) return *as_bool == real_time_ ? kStatusOk : kErrPropertyNotSupported;
        real_time_ = *as_bool;
        return kStatusOk;
      case CompressionProperty::AllowFrameReordering:
        if (!as_bool) return kErrParameter;
        if (encoder_) return *as_bool == reordering_ ? kStatusOk : kErrPropertyNotSupported;
        reordering_ = *as_bool;
        return kStatusOk;
      case CompressionProperty::ProfileLevel: {
        auto level = std::get_if<ProfileLevel>(&value);
        if (!level) return kErrParameter;
        if (encoder_) return *level == profile_ ? kStatusOk : kErrPropertyNotSupported;
        profile_ = *level;
        return kStatusOk;
      }
      case CompressionProperty::AverageBitRate:
        if (!as_int || *as_int < 0) return kErrParameter;
        bit_rate_ = *as_int;
        return encoder_ ? reconfigure_bit_rate() : kStatusOk;
      case CompressionProperty::ExpectedFrameRate:
        if (!as_int || *as_int < 0) return kErrParameter;
        if (encoder_) return *as_int == frame_rate_ ? kStatusOk : kErrPropertyNotSupported;
        frame_rate_ = *as_int;
        return kStatusOk;
      case CompressionProperty::MaxKeyFrameInterval:
        if (!as_int || *as_int < 0) return kErrParameter;
        if (encoder_) return *as_int == key_interval_ ? kStatusOk : kErrPropertyNotSupported;
        key_interval_ = *as_int;
        return kStatusOk;
    }
    return kErrPropertyNotSupported;
  }

  Status prepare_to_encode_frames() {
    std::lock_guard lock(encoder_mutex_);
    if (invalid_.load()) return kErrInvalidSession;
    return open();
  }

  Status encode_frame(PixelBufferRef image, MediaTime pts, const FrameProperties* properties) {
    if (!image || image->pixel_format() != kPixelFormat420v ||
        image->width() != static_cast<uint32_t>(width_) ||
        image->height() != static_cast<uint32_t>(height_)) {
      return kErrParameter;
    }
    {
      std::lock_guard lock(queue_mutex_);
      if (invalid_.load()) return kErrInvalidSession;
      pending_.push_back(
          Item{std::move(image), pts, properties && properties->force_key_frame, false, 0});
    }
    queue_wake_.notify_all();
    return kStatusOk;
  }

  Status complete_frames() {
    std::unique_lock lock(queue_mutex_);
    if (invalid_.load()) return kErrInvalidSession;
    const uint64_t ticket = ++tickets_;
    pending_.push_back(Item{nullptr, {}, false, true, ticket});
    queue_wake_.notify_all();
    queue_wake_.wait(lock, [&] { return invalid_.load() || flushed_ >= ticket; });
    return kStatusOk;
  }

  // No output follows once it returns, except the one the worker may be delivering now.
  void mark_invalid() {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(queue_mutex_);
      invalid_.store(true);
      dropped.swap(pending_);
    }
    queue_wake_.notify_all();
  }

  // The worker's loop; closes the encoder when the session is invalidated.
  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(queue_mutex_);
        queue_wake_.wait(lock, [&] { return invalid_.load() || !pending_.empty(); });
        if (invalid_.load()) break;
        item = std::move(pending_.front());
        pending_.pop_front();
      }
      if (item.flush) {
        flush();
        {
          std::lock_guard lock(queue_mutex_);
          flushed_ = item.ticket;
        }
        queue_wake_.notify_all();
        continue;
      }
      encode(item);
    }
    std::lock_guard lock(encoder_mutex_);
    encoder_.reset();
  }

 private:
  struct Item {
    PixelBufferRef image;
    MediaTime pts;
    bool force_key_frame;
    bool flush;
    uint64_t ticket;
  };

  // With encoder_mutex_ held.
  Status open() {
    if (encoder_) return kStatusOk;
    x264_param_t p;
    if (x264_param_default_preset(&p, "superfast", real_time_ ? "zerolatency" : nullptr) < 0) {
      return kErrCouldNotCreateEncoder;
    }
    p.i_log_level = X264_LOG_NONE;
    p.i_width = width_;
    p.i_height = height_;
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = static_cast<uint32_t>(frame_rate_ > 0 ? frame_rate_ : 30);
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    p.i_keyint_max = key_interval_ > 0 ? key_interval_ : X264_KEYINT_MAX_INFINITE;
    // Key frames only at the interval and on request, as a hardware encoder makes them: a
    // scene cut would add large frames whenever much of the screen changes.
    p.i_scenecut_threshold = 0;
    if (!reordering_) p.i_bframe = 0;
    if (bit_rate_ > 0) {
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = std::max(1, bit_rate_ / 1000);
      p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
      p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
    }
    p.rc.i_qp_min = kMinQuantiser;
    p.i_threads = slice_threads(int64_t{width_} * height_);
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.b_aud = 0;
    p.analyse.b_mb_info = skip_unchanged_ ? 1 : 0;
    const char* profile = profile_ == ProfileLevel::H264BaselineAutoLevel ? "baseline"
                          : profile_ == ProfileLevel::H264HighAutoLevel   ? "high"
                                                                          : "main";
    if (x264_param_apply_profile(&p, profile) < 0) return kErrCouldNotCreateEncoder;
    x264_t* e = x264_encoder_open(&p);
    if (!e) return kErrCouldNotCreateEncoder;
    encoder_.reset(e);
    params_ = p;
    marks_usable_ = skip_unchanged_ && x264_encoder_maximum_delayed_frames(e) == 0;
    x264_nal_t* nals = nullptr;
    int count = 0;
    auto format = std::make_shared<FormatDescription>();
    format->nal_unit_header_length = 4;
    if (x264_encoder_headers(e, &nals, &count) < 0) {
      encoder_.reset();  // not left half open: key frames would go out without their sets
      return kErrCouldNotCreateEncoder;
    }
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      if (nals[i].i_payload <= 4) continue;
      format->parameter_sets.emplace_back(nals[i].p_payload + 4,
                                          nals[i].p_payload + nals[i].i_payload);
    }
    format_ = std::move(format);
    return kStatusOk;
  }

  // With encoder_mutex_ held and the encoder open.
  Status reconfigure_bit_rate() {
    if (bit_rate_ <= 0 || params_.rc.i_rc_method != X264_RC_ABR) return kErrPropertyNotSupported;
    x264_param_t p = params_;
    p.rc.i_bitrate = std::max(1, bit_rate_ / 1000);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
    if (x264_encoder_reconfig(encoder_.get(), &p) < 0) return kErrPropertyNotSupported;
    params_ = p;
    return kStatusOk;
  }

  void deliver(x264_nal_t* nals, int count, const x264_picture_t& out, int64_t encode_ns) {
    EncodedSample sample;
    for (int i = 0; i < count; ++i) {
      sample.data.insert(sample.data.end(), nals[i].p_payload,
                         nals[i].p_payload + nals[i].i_payload);
    }
    if (auto it = times_.find(out.i_pts); it != times_.end()) {
      sample.presentation_time = it->second;
      times_.erase(times_.begin(), std::next(it));
    }
    sample.format = format_;
    sample.encode_ns = encode_ns;
    callback_(context_, nullptr, kStatusOk, 0, &sample);
  }

  void encode(const Item& item) {
    std::unique_lock lock(encoder_mutex_);
    if (open() != kStatusOk) {
      lock.unlock();
      callback_(context_, nullptr, kErrCouldNotCreateEncoder, 0, nullptr);
      return;
    }
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = item.image->plane(0);
    in.img.plane[1] = item.image->plane(1);
    in.img.i_stride[0] = static_cast<int>(item.image->stride(0));
    in.img.i_stride[1] = static_cast<int>(item.image->stride(1));
    in.i_pts = next_pts_++;
    in.i_type = item.force_key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    if (marks_usable_) {
      // Marks only for a picture that follows a kept one; a key frame gets none.
      in.prop.mb_info = compare_with_kept(*item.image, !item.force_key_frame);
    }
    times_[in.i_pts] = item.pts;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const auto t0 = std::chrono::steady_clock::now();
    int bytes = x264_encoder_encode(encoder_.get(), &nals, &count, &in, &out);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (bytes < 0) {
      times_.erase(in.i_pts);
      kept_valid_ = false;  // the encoder's last picture is no longer the kept one
      lock.unlock();
      callback_(context_, nullptr, kErrEncoderFailed, 0, nullptr);
      return;
    }
    if (bytes == 0) {
      // Held back by the encoder; comes out later. Marks are no longer safe to reuse.
      marks_usable_ = false;
      return;
    }
    // The units point into the encoder's memory, valid until its next call: copy out first.
    deliver(nals, count, out, ns);
  }

  // Brings the kept picture up to date with `image`. With `mark`, and a kept picture to
  // compare with, returns the marks of the macroblocks (X264_MBINFO_CONSTANT where nothing
  // changed), valid until the next call; otherwise nullptr. A picture whose maker tells what
  // changed since the picture before it, when that was the last one here, is marked from its
  // changed parts without comparing.
  uint8_t* compare_with_kept(const PixelBuffer& image, bool mark) {
    const PictureChanges& changes = image.changes;
    const bool follows = changes.source != 0 && changes.source == last_source_ &&
                         changes.sequence == last_sequence_ + 1;
    last_source_ = changes.source;
    last_sequence_ = changes.sequence;
    if (!kept_valid_ || !mark) {
      keep_whole(image, kept_);
      kept_valid_ = true;
      return nullptr;
    }
    if (follows) {
      mark_by_parts(image, changes.parts, kept_, marks_);
    } else {
      mark_by_comparison(image, kept_, marks_);
    }
    return marks_.data();
  }

  void flush() {
    std::lock_guard lock(encoder_mutex_);
    if (!encoder_) return;
    while (!invalid_.load() && x264_encoder_delayed_frames(encoder_.get()) > 0) {
      x264_nal_t* nals = nullptr;
      int count = 0;
      x264_picture_t out;
      int bytes = x264_encoder_encode(encoder_.get(), &nals, &count, nullptr, &out);
      if (bytes < 0) break;
      if (bytes > 0) deliver(nals, count, out, 0);
    }
  }

  const int32_t width_;
  const int32_t height_;
  const bool skip_unchanged_;
  const CompressionOutputCallback callback_;
  void* const context_;

  // Settings and the encoder, shared by the caller's thread and the worker.
  std::mutex encoder_mutex_;
  bool real_time_ = false;
  bool reordering_ = true;
  ProfileLevel profile_ = ProfileLevel::H264MainAutoLevel;
  int32_t bit_rate_ = 0;
  int32_t frame_rate_ = 0;
  int32_t key_interval_ = 0;
  std::unique_ptr<x264_t, EncoderCloser> encoder_;
  x264_param_t params_{};
  std::shared_ptr<const FormatDescription> format_;
  int64_t next_pts_ = 0;
  std::map<int64_t, MediaTime> times_;
  // The previous picture given to the encoder (luma rows, then chroma rows; stride = width),
  // used by the worker only.
  std::vector<uint8_t> kept_;
  bool kept_valid_ = false;
  uint64_t last_source_ = 0;  // the changes known of the last picture kept
  uint64_t last_sequence_ = 0;
  std::vector<uint8_t> marks_;  // one byte per macroblock, read by the encoder during a call
  bool marks_usable_ = false;

  // Frames waiting for the worker.
  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::deque<Item> pending_;
  uint64_t tickets_ = 0;
  uint64_t flushed_ = 0;
  std::atomic<bool> invalid_{false};
};

class X264Session final : public CompressionSession {
 public:
  X264Session(int32_t width, int32_t height, bool skip_unchanged,
              CompressionOutputCallback callback, void* context)
      : core_(std::make_shared<Core>(width, height, skip_unchanged, callback, context)) {
    worker_ = std::thread([core = core_] { core->run(); });
  }

  ~X264Session() override { invalidate(); }

  Result<Unit, Error> set_property(CompressionProperty key, const PropertyValue& value) override {
    return status_result(core_->set_property(key, value));
  }
  Result<Unit, Error> prepare_to_encode_frames() override {
    return status_result(core_->prepare_to_encode_frames());
  }
  Result<Unit, Error> encode_frame(PixelBufferRef image, MediaTime pts, MediaTime,
                                   const FrameProperties* properties) override {
    return status_result(core_->encode_frame(std::move(image), pts, properties));
  }
  Result<Unit, Error> complete_frames(MediaTime) override {
    if (on_worker()) return status_result(kErrParameter);  // it would wait for itself
    return status_result(core_->complete_frames());
  }
  void invalidate() override {
    core_->mark_invalid();
    if (!worker_.joinable()) return;
    if (on_worker()) {
      // Called from the output callback: the worker ends by itself once the callback has
      // returned, holding the state until then.
      worker_.detach();
    } else {
      worker_.join();
    }
  }

 private:
  [[nodiscard]] bool on_worker() const { return worker_.get_id() == std::this_thread::get_id(); }

  std::shared_ptr<Core> core_;
  std::thread worker_;
};

class X264Compression final : public VideoCompression {
 public:
  explicit X264Compression(Options options) : options_(options) {}

  Result<std::unique_ptr<CompressionSession>, Error> create_session(
      int32_t width, int32_t height, uint32_t codec, CompressionOutputCallback callback,
      void* context) override {
    if (!callback) return nivra::fail(compression_error(kErrParameter));
    if (codec != kCodecH264) return nivra::fail(compression_error(kErrCouldNotCreateEncoder));
    if (width < 2 || height < 2 || width % 2 || height % 2 || width > 16384 || height > 16384) {
      return nivra::fail(compression_error(kErrParameter));
    }
    return std::unique_ptr<CompressionSession>(
        std::make_unique<X264Session>(width, height, options_.skip_unchanged, callback, context));
  }

 private:
  const Options options_;
};

}  // namespace

std::shared_ptr<VideoCompression> make_video_compression() {
  return make_video_compression_with({});
}

std::shared_ptr<VideoCompression> make_video_compression_with(Options options) {
  return std::make_shared<X264Compression>(options);
}

}  // namespace nivra::platform::x264

#include "platform/common/nv12_picture.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace nivra::platform {

namespace {

// Larger than any screen: a frame this large is not taken.
constexpr int kMaxSide = 16384;

}  // namespace

Nv12Picture::Nv12Picture(int out_w, int out_h)
    : out_w_(out_w), out_h_(out_h), nv12_(static_cast<std::size_t>(out_w) * out_h * 3 / 2) {}

bool Nv12Picture::update(const uint8_t* src, int stride, int width, int height, bool rgb_order,
                         bool bottom_up) {
  if (src == nullptr || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      stride < width * 4) {
    return false;
  }
  if (rgb_order) {
    swapped_.resize(static_cast<std::size_t>(width) * height * 4);
    libyuv::ABGRToARGB(src, stride, swapped_.data(), width * 4, width, height);
    src = swapped_.data();
    stride = width * 4;
  }
  // A negative stride reads the rows bottom up.
  if (bottom_up) {
    src += static_cast<std::ptrdiff_t>(stride) * (height - 1);
    stride = -stride;
  }
  if (width != out_w_ || height != out_h_) {
    scaled_.resize(static_cast<std::size_t>(out_w_) * out_h_ * 4);
    libyuv::ARGBScale(src, stride, width, height, scaled_.data(), out_w_ * 4, out_w_, out_h_,
                      libyuv::kFilterBilinear);
    src = scaled_.data();
    stride = out_w_ * 4;
  }
  uint8_t* y_plane = nv12_.data();
  uint8_t* uv_plane = nv12_.data() + static_cast<std::size_t>(out_w_) * out_h_;
  libyuv::ARGBToNV12(src, stride, y_plane, out_w_, uv_plane, out_w_, out_w_, out_h_);
  return true;
}

void Nv12Picture::copy_to(PixelBuffer& out) const {
  const std::size_t luma = static_cast<std::size_t>(out_w_) * out_h_;
  std::memcpy(out.plane(0), nv12_.data(), luma);
  std::memcpy(out.plane(1), nv12_.data() + luma, luma / 2);
}

bool PictureFrames::ready() {
  const StreamConfiguration& config = thread_.config();
  pool_ = thread_.make_pool();
  picture_.emplace(static_cast<int>(config.width), static_cast<int>(config.height));
  if (!thread_.ready()) return false;
  last_look_ = monotonic_ns();
  return true;
}

bool PictureFrames::update(const uint8_t* src, int stride, int width, int height, bool rgb_order,
                           bool bottom_up) {
  if (!picture_->update(src, stride, width, height, rgb_order, bottom_up)) return false;
  unsent_ = have_picture_ = true;
  return true;
}

void PictureFrames::send_if_due(int64_t now,
                                const std::function<FrameTiming(bool changed)>& timing) {
  repeat_.look();
  const bool look = now - last_look_ >= thread_.interval_ns();
  const bool repeat = look && !unsent_ && have_picture_ && repeat_.due(now);
  if (look) last_look_ = now;
  if (!(unsent_ && now >= not_before_) && !repeat) return;
  not_before_ = now + thread_.interval_ns();
  PixelBufferRef frame = pool_->take();
  if (!frame) return;
  picture_->copy_to(*frame);
  frame->timing = timing(unsent_);
  unsent_ = false;
  repeat_.sent(now);
  thread_.send(std::move(frame), now);
}

}  // namespace nivra::platform

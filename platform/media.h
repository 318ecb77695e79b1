// Media values shared by the capture and compression interfaces: a presentation time with
// its time scale, and the reference-counted NV12 picture that travels from capture to the
// encoder without being copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace nivra::platform {

// A rational time: value / timescale seconds.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;

  static constexpr uint32_t kValid = 1;
  [[nodiscard]] static MediaTime make(int64_t value, int32_t timescale) {
    return MediaTime{value, timescale, timescale > 0 ? kValid : 0u};
  }
};

// Bi-planar 4:2:0 video range ('420v').
inline constexpr uint32_t kPixelFormat420v = 875704438;

// Where the time of one captured frame went, for diagnostics and benchmarks.
struct FrameTiming {
  int64_t grab_ns = 0;     // reading the screen
  int64_t convert_ns = 0;  // cursor, scaling and conversion to NV12
};

// A rectangle of a picture: its corner (x, y) and its size, in luma pixels.
struct PixelRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// What the maker of a picture knows of how it differs from the one made before it. The
// pictures of one source (a number no other source has; 0 for none) are numbered 1, 2, ... in
// the order they are made; outside `parts`, picture n equals picture n - 1 of its source.
struct PictureChanges {
  uint64_t source = 0;
  uint64_t sequence = 0;
  std::vector<PixelRect> parts;
};

// A number for a new source of pictures, never given before in this process (never 0).
[[nodiscard]] uint64_t new_picture_source();

// One NV12 picture: a luma plane of height rows and a chroma plane of height / 2 rows,
// both with a stride of width bytes. width and height are even.
class PixelBuffer {
 public:
  PixelBuffer(uint32_t width, uint32_t height);

  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }
  [[nodiscard]] uint32_t pixel_format() const { return kPixelFormat420v; }
  [[nodiscard]] uint8_t* plane(int index) { return data_.data() + (index == 0 ? 0 : luma_size()); }
  [[nodiscard]] const uint8_t* plane(int index) const {
    return data_.data() + (index == 0 ? 0 : luma_size());
  }
  [[nodiscard]] uint32_t stride(int) const { return width_; }

  FrameTiming timing;
  PictureChanges changes;  // nothing known unless its maker tells

 private:
  [[nodiscard]] std::size_t luma_size() const { return std::size_t{width_} * height_; }
  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> data_;
};

// A reference to a picture; the picture goes back to its pool when the last reference goes.
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// A fixed number of pictures of one size. take() gives a free one or nothing when every
// picture is still referenced, which bounds how many frames are in flight.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  [[nodiscard]] static std::shared_ptr<PixelBufferPool> make(uint32_t width, uint32_t height,
                                                             std::size_t count);
  [[nodiscard]] PixelBufferRef take();

 private:
  PixelBufferPool(uint32_t width, uint32_t height, std::size_t count);
  void give_back(PixelBuffer* buffer);

  std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace nivra::platform

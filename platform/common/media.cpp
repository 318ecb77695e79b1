#include "platform/media.h"

#include <atomic>

namespace nivra::platform {

uint64_t new_picture_source() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

PixelBuffer::PixelBuffer(uint32_t width, uint32_t height)
    : width_(width), height_(height), data_(std::size_t{width} * height * 3 / 2) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(uint32_t width, uint32_t height,
                                                       std::size_t count) {
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, count));
}

PixelBufferPool::PixelBufferPool(uint32_t width, uint32_t height, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    free_.push_back(std::make_unique<PixelBuffer>(width, height));
}

PixelBufferRef PixelBufferPool::take() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    buffer = std::move(free_.back());
    free_.pop_back();
  }
  buffer->timing = {};
  buffer->changes.source = buffer->changes.sequence = 0;
  buffer->changes.parts.clear();
  // The deleter keeps the pool alive for as long as one of its pictures is out.
  auto self = shared_from_this();
  return PixelBufferRef(buffer.release(), [self](PixelBuffer* p) { self->give_back(p); });
}

void PixelBufferPool::give_back(PixelBuffer* buffer) {
  std::lock_guard lock(mutex_);
  free_.emplace_back(buffer);
}

}  // namespace nivra::platform

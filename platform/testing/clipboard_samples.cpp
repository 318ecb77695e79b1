#include "platform/testing/clipboard_samples.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <random>

namespace nivra::platform::samples {

std::vector<uint8_t> random_bytes(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

std::vector<uint8_t> picture(const char* format) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 3);
  gdk_pixbuf_fill(pixbuf, 0x3080c0ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::vector<uint8_t> out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr)) {
    out.assign(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + size);
  }
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

}  // namespace nivra::platform::samples

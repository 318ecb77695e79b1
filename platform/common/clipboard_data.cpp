// Clipboard text and images as they cross between programs: the text encodings of the
// selection's types, and other image types made PNG.
#include "platform/common/clipboard_data.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>

#include "base/utf8.h"

namespace nivra::platform {
namespace {

// The most pixels an image of another type may have to be made PNG (an 8K screen has 33
// million).
constexpr int64_t kMaxPixels = 64'000'000;

}  // namespace

std::string latin1_to_utf8(const std::vector<uint8_t>& in) {
  std::string out;
  out.reserve(in.size());
  for (uint8_t c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8_or_replaced(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const auto d = base::utf8::decode(in);
    if (d.length > 0) {
      out.append(in.substr(0, d.length));
      in.remove_prefix(d.length);
    } else {
      base::utf8::append(out, base::utf8::kReplacement);  // each bad byte on its own
      in.remove_prefix(1);
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  const std::string clean = utf8_or_replaced(in);
  const auto* s = reinterpret_cast<const unsigned char*>(clean.data());
  for (std::size_t i = 0; i < clean.size();) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xE0) == 0xC0) {
      const uint32_t cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
      i += 2;
    } else {
      out.push_back('?');
      i += (c & 0xF0) == 0xE0 ? 3 : 4;
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> image_as_png(const std::vector<uint8_t>& data) {
  if (data.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // A header may claim any size: a picture larger than this is refused before its pixels are
  // allocated (it is decoded at 1x1 and dropped).
  bool too_large = false;
  auto on_size = +[](GdkPixbufLoader* self, gint width, gint height, gpointer flag) {
    if (static_cast<int64_t>(width) * height > kMaxPixels) {
      *static_cast<bool*>(flag) = true;
      gdk_pixbuf_loader_set_size(self, 1, 1);
    }
  };
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &too_large);
  std::optional<std::vector<uint8_t>> out;
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &error);
  g_clear_error(&error);
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  GdkPixbuf* pixbuf =
      written && closed && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) {
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
      out.emplace(bytes, bytes + size);
    }
    g_clear_error(&error);
    g_free(buffer);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace nivra::platform

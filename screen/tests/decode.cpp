#include "decode.h"

#include <cstdlib>
#include <cstring>

#include "platform/testing/gst_decode.h"

namespace nivra::screen::testing {
namespace {

int int_after(const std::string& text, std::size_t from, const char* key) {
  auto at = text.find(key, from);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + std::strlen(key));
}

}  // namespace

Decoded decode(const std::vector<std::vector<uint8_t>>& access_units) {
  Decoded out;
  std::vector<uint8_t> stream;
  for (const auto& au : access_units) stream.insert(stream.end(), au.begin(), au.end());
  const platform::testing::GstDecoded decoded = platform::testing::gst_decode(stream, "RGB");
  const std::string& log = decoded.log;
  const std::string& rgb = decoded.raw;
  if (!decoded.ok) {
    out.error = "gst-launch failed: " + log;
    return out;
  }
  const auto caps = log.rfind("format=(string)RGB");
  if (caps == std::string::npos) {
    out.error = "no RGB caps in: " + log;
    return out;
  }
  const int width = int_after(log, caps, "width=(int)"),
            height = int_after(log, caps, "height=(int)");
  if (width <= 0 || height <= 0) {
    out.error = "no picture size in: " + log;
    return out;
  }
  // RGB rows are padded to 4 bytes.
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  const std::size_t frame = stride * static_cast<std::size_t>(height);
  for (std::size_t at = 0; at + frame <= rgb.size(); at += frame) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(row * static_cast<std::size_t>(height));
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
      std::memcpy(picture.rgb.data() + y * row, rgb.data() + at + y * stride, row);
    }
    out.pictures.push_back(std::move(picture));
  }
  return out;
}

}  // namespace nivra::screen::testing

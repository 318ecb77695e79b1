// Clipboard text and images as they cross between programs, the same on every desktop: the
// text encodings of the types other programs offer, and other image types made PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivra::platform {

// UTF-8 with every malformed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_or_replaced(std::string_view text);
// UTF-8 from Latin-1 (the STRING type).
[[nodiscard]] std::string latin1_to_utf8(const std::vector<uint8_t>& text);
// Latin-1 (the STRING type) from UTF-8; characters outside Latin-1 become '?'.
[[nodiscard]] std::string utf8_to_latin1(std::string_view text);
// An image in any format gdk-pixbuf reads, as PNG; nothing when it cannot be decoded.
[[nodiscard]] std::optional<std::vector<uint8_t>> image_as_png(const std::vector<uint8_t>& image);

}  // namespace nivra::platform

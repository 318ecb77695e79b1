// The desktop's clipboard as the session engine uses it: text, PNG images and a change count,
// over the platform's clipboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace remote_host::clipboard::mac {

/// The clipboard's text, or nothing.
[[nodiscard]] std::optional<std::string> read();
/// Takes the clipboard with this text.
void write(const std::string& text);
/// The clipboard's image as PNG bytes (converted from another image type), or nothing.
[[nodiscard]] std::optional<std::vector<uint8_t>> read_image();
/// Takes the clipboard with a PNG image, offered together with `text` when given and not
/// empty.
void write_image(const std::vector<uint8_t>& png, const std::optional<std::string>& text);
/// A count that moves with every change of the clipboard, this computer's writes included.
[[nodiscard]] int64_t change_count();

}  // namespace remote_host::clipboard::mac

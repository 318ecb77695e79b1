// The desktop's clipboard: text and PNG images, and a change count that moves whenever the
// clipboard gets a new owner or new content. Every call may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nivra::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  /// The clipboard's text as UTF-8, or nothing when it holds no text or cannot be read.
  [[nodiscard]] virtual std::optional<std::string> read_text() = 0;
  /// The clipboard's image as PNG bytes (converted from another image type it offers), or
  /// nothing.
  [[nodiscard]] virtual std::optional<std::vector<uint8_t>> read_image() = 0;
  /// Takes the clipboard with this text. The change count has moved when this returns.
  virtual void write_text(const std::string& text) = 0;
  /// Takes the clipboard with a PNG image, offered together with `text` when that is not
  /// empty. The change count has moved when this returns.
  virtual void write_image(const std::vector<uint8_t>& png, const std::string& text) = 0;
  /// A count that moves on every change of owner or content, ours included.
  [[nodiscard]] virtual int64_t change_count() = 0;
};

/// The clipboard in use: the X11 CLIPBOARD selection, or on a Wayland desktop data-control,
/// unless a test put another one in place.
[[nodiscard]] std::shared_ptr<Clipboard> clipboard();

}  // namespace nivra::platform

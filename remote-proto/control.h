// Control messages on the session's data channel: what this computer sends (HostMsg), what
// the viewer sends (Input), the parts a clipboard image travels in, and the key-code table
// that turns a viewer's KeyboardEvent.code name into a Mac virtual key code.
//
// Every message is one JSON value in one data-channel message. HostMsg is written compact
// with "t" first and its fields in a fixed order; Input is read strictly from an object
// tagged by "t" (at any position) or from an array whose first element is the kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "remote-proto/wiped.h"

namespace nivra::remote_proto {

// A password from the viewer. Its buffer is overwritten with zeros over its whole capacity
// and its length set to 0 whenever it is destroyed (also where it was moved to); a moved-from
// Secret is empty and wiped. Not copyable, so no copy can outlive the message by accident.
class Secret {
 public:
  Secret() noexcept = default;
  // Takes the text over; the caller's string is left empty and wiped.
  explicit Secret(std::string&& text) noexcept : text_(std::move(text)) {}
  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() = default;  // the text wipes itself

  [[nodiscard]] std::string_view view() const noexcept { return text_.view(); }
  [[nodiscard]] size_t size() const noexcept { return text_.size(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

 private:
  WipedString text_;
};

// One screen in a "displays" message.
struct DisplayInfo {
  uint32_t id = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// A file's transfer, the same messages in both directions.
namespace file_msg {
struct File {  // "file"
  uint32_t id = 0;
  std::string name;
  uint64_t size = 0;
};
struct Chunk {  // "chunk"
  uint32_t id = 0;
  std::string data;
};
struct FileDone {  // "filedone"
  uint32_t id = 0;
};
struct FileCancel {  // "filecancel"
  uint32_t id = 0;
  std::string reason;
};
}  // namespace file_msg

// Messages from this computer to the viewer; written with "t" first and the fields in the
// order declared here.
namespace host_msg {
struct Hello {  // "hello"
  std::string os;
};
struct Mode {  // "mode"
  bool control = false;
  // Why control ended during the session (input stopped reaching this desktop); written only
  // when not empty.
  std::string reason;
};
struct Screen {  // "screen"
  uint32_t w = 0;
  uint32_t h = 0;
};
struct Bye {  // "bye"
  std::string reason;
};
struct Clipboard {  // "clipboard"
  std::string text;
};
struct ClipImage {  // "clipimage"
  std::string data;
  bool last = false;
  std::string text;
};
struct Chat {  // "chat"
  std::string text;
};
struct Displays {  // "displays"
  std::vector<DisplayInfo> list;
  uint32_t current = 0;
};
using file_msg::Chunk;
using file_msg::File;
using file_msg::FileCancel;
using file_msg::FileDone;
struct FileSaved {  // "filesaved"
  uint32_t id = 0;
  std::string name;
};
}  // namespace host_msg

using HostMsg = std::variant<host_msg::Hello, host_msg::Mode, host_msg::Screen, host_msg::Bye,
                             host_msg::Clipboard, host_msg::ClipImage, host_msg::Chat,
                             host_msg::Displays, host_msg::File, host_msg::Chunk,
                             host_msg::FileDone, host_msg::FileCancel, host_msg::FileSaved>;

// The compact JSON text of the message. Cannot fail; invalid UTF-8 in a text field is
// written as U+FFFD so the result is always valid JSON.
[[nodiscard]] std::string write_host_msg(const HostMsg& msg);

// Messages from the viewer. Fields are in their declared order (the order of the array
// form); the initialisers are the defaults of fields that may be missing.
namespace input {
struct Move {  // "move"
  double x = 0;
  double y = 0;
  uint8_t m = 0;
};
// The fields of a press and of a release.
struct Button {
  double x = 0;
  double y = 0;
  uint8_t b = 0;
  uint8_t n = 1;
  uint8_t m = 0;
};
struct Down : Button {};  // "down"
struct Up : Button {};    // "up"
struct Scroll {           // "scroll"
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
};
struct Key {  // "key"
  std::string code;
  bool down = false;
  uint8_t m = 0;
};
struct Keyframe {};  // "keyframe"
struct Quality {     // "quality"
  bool relay = false;
};
struct Picture {  // "picture"
  uint8_t level = 0;
};
struct Clipboard {  // "clipboard"
  std::string text;
};
struct ClipImage {  // "clipimage"
  std::string data;
  bool last = false;
  std::string text;
};
struct Chat {  // "chat"
  std::string text;
};
struct Display {  // "display"
  uint32_t id = 0;
};
using file_msg::Chunk;
using file_msg::File;
using file_msg::FileCancel;
using file_msg::FileDone;
struct Restart {  // "restart"
  Secret password;
};
}  // namespace input

using Input = std::variant<input::Move, input::Down, input::Up, input::Scroll, input::Key,
                           input::Keyframe, input::Quality, input::Picture, input::Clipboard,
                           input::ClipImage, input::Chat, input::Display, input::File, input::Chunk,
                           input::FileDone, input::FileCancel, input::Restart>;

// Reads one incoming data-channel message. The error describes why the message is
// unreadable (for logs and tests only). Keeps no state between messages.
[[nodiscard]] nivra::Result<Input, std::string> read_input(std::span<const uint8_t> bytes);
[[nodiscard]] nivra::Result<Input, std::string> read_input(std::string_view text);

// The "t" name of a message's kind ("move", "hello", ...).
[[nodiscard]] std::string_view kind_name(const Input& msg) noexcept;
[[nodiscard]] std::string_view kind_name(const HostMsg& msg) noexcept;

// Clipboard images travel as PNG bytes cut into parts of this many bytes.
inline constexpr size_t kClipImagePart = 30720;
// The most decoded bytes one incoming clipboard image may hold (40 MiB).
inline constexpr size_t kClipImageLimit = 41943040;

struct ClipImagePart {
  std::string data;  // standard Base64 of the part
  bool last = false;
  friend bool operator==(const ClipImagePart&, const ClipImagePart&) = default;
};

// The parts of an image in order; always at least one (an empty image is one empty last
// part).
[[nodiscard]] std::vector<ClipImagePart> clip_image_parts(std::span<const uint8_t> image);

// The clipboard image being received, one per session.
struct ClipImageIn {
  std::vector<uint8_t> data;       // bytes collected so far
  bool broken = false;             // a part failed to decode or the image grew past the limit
  size_t limit = kClipImageLimit;  // the most decoded bytes held (tests make it small)

  // Takes one part. On the last part returns the image when it arrived whole and holds at
  // least one byte, and starts afresh; otherwise returns nothing.
  [[nodiscard]] std::optional<std::vector<uint8_t>> push(std::string_view part, bool last);
};

// The Mac virtual key code for a KeyboardEvent.code name ("KeyA" -> 0), compared exactly
// and case-sensitively; none for any other name. Allocates nothing.
[[nodiscard]] std::optional<uint16_t> mac_keycode(std::string_view code) noexcept;

struct KeyCodeEntry {
  std::string_view name;
  uint16_t code;
};
// The whole table (105 entries), for checks and tests.
[[nodiscard]] std::span<const KeyCodeEntry> mac_keycode_table() noexcept;

}  // namespace nivra::remote_proto

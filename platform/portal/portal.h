// The backends for Wayland desktops that offer the desktop portal's ScreenCast and
// RemoteDesktop interfaces (GNOME, KDE): the screen through a portal session and PipeWire, input
// through the same session. The person approves the desktop's own dialog when capture starts;
// a restore token kept in the data folder lets later sessions skip it where the desktop allows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/wheel_clicks.h"
#include "platform/display.h"
#include "platform/events.h"

namespace nivra::platform::portal {

// Capture through the ScreenCast portal, with input through RemoteDesktop where the stream is
// to take input and the desktop offers it. The restore token of screen-only sessions is kept
// in `token_file`, that of sessions with input beside it (kInputTokenFileName).
[[nodiscard]] std::shared_ptr<ScreenCapturePlatform> make_screen_capture(
    std::filesystem::path token_file);
// Posts events through the RemoteDesktop session that capture started; events while no such
// session runs are dropped. The first event that the desktop does not take (or whose session
// got no input in the dialog) gives the error; later events of that session are dropped.
[[nodiscard]] std::shared_ptr<EventPoster> make_event_poster();
// A stream that reads PipeWire node `node` through connections that `open_remote` makes (each
// taken over), with no portal session: for tests of the frame path.
[[nodiscard]] std::unique_ptr<CaptureStream> make_stream_for_testing(
    std::function<int()> open_remote, uint32_t node, const ContentFilter& filter,
    const StreamConfiguration& config);
// Nothing when the session bus offers the ScreenCast portal, else why not.
[[nodiscard]] std::optional<std::string> screencast_missing();

// The file names of the restore tokens inside the data folder: of a screen-only session, and
// of one with input.
inline constexpr std::string_view kTokenFileName = "screencast-restore-token";
inline constexpr std::string_view kInputTokenFileName = "remote-desktop-restore-token";
inline constexpr std::string_view kRefused =
    "the screen is not shared: sharing was declined in this desktop's dialog";
inline constexpr std::string_view kNoPortal = "this desktop offers no screen sharing portal";
inline constexpr std::string_view kGivenUp = "the screen sharing request was given up";
// Input was asked for, and the person left it off in the desktop's dialog.
inline constexpr std::string_view kInputRefused =
    "the person at this computer did not allow input in the desktop's dialog";

// The restore token file: read only when it is a regular file of sane size and content;
// written through a new file that replaces the old one, so that a planted link is never
// followed. Both report failure as nothing / false.
[[nodiscard]] std::optional<std::string> read_token(const std::filesystem::path& file);
bool write_token(const std::filesystem::path& file, const std::string& token);

// One call to the RemoteDesktop portal.
struct InputCall {
  enum class Kind { Motion, Button, Axis, Key };
  Kind kind = Kind::Motion;
  double x = 0, y = 0;   // Motion: within the stream, logical pixels
  uint32_t code = 0;     // Button, Key: the evdev code; Axis: 0 vertical, 1 horizontal
  bool pressed = false;  // Button, Key
  int32_t steps = 0;     // Axis: wheel clicks, positive down or right
  friend bool operator==(const InputCall&, const InputCall&) = default;
};

// Turns events into portal calls: points relative to the shared display, evdev buttons, keys
// by their position on the keyboard (evdev codes), modifier flags made true for the one event,
// wheel pixels gathered into clicks. Remembers what it holds, so that all of it can be let go.
class InputMapper {
 public:
  // `key_codes` maps a macOS key code to the evdev code of the key at its position.
  using KeyCodes = std::optional<uint32_t> (*)(uint16_t mac_key_code);
  explicit InputMapper(KeyCodes key_codes) : key_codes_(key_codes) {}

  // `origin` is the shared display's top-left corner, `size` its size.
  [[nodiscard]] std::vector<InputCall> map(const Event& event, Point origin, Point size);
  // Releases for everything held.
  [[nodiscard]] std::vector<InputCall> release_all();

 private:
  void key(std::vector<InputCall>& out, uint32_t code, bool down);
  void button(std::vector<InputCall>& out, uint32_t code, bool down);
  template <typename Post>
  void with_modifiers(std::vector<InputCall>& out, uint64_t flags, uint32_t own, Post post);

  KeyCodes key_codes_;
  std::set<uint32_t> held_keys_;
  std::set<uint32_t> held_buttons_;
  WheelClicks wheel_;
};

// The evdev code of the key at a macOS key code's position on a standard keyboard.
[[nodiscard]] std::optional<uint32_t> evdev_key_for(uint16_t mac_key_code);

}  // namespace nivra::platform::portal

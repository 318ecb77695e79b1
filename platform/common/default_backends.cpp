// X11 for screens, events, power and the clipboard, libx264 for compression; on a Wayland
// desktop the Wayland events, clipboard and keep-awake, and wlr-screencopy capture where
// offered. A Wayland desktop without wlr-screencopy (GNOME, KDE) gets the screen and input
// through the desktop portal.
#include "platform/common/default_backends.h"

#include "platform/desktop.h"
#include "platform/portal/portal.h"
#include "platform/shell.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/wayland.h"
#include "platform/x11/x11.h"
#include "platform/x264/x264.h"

namespace nivra::platform::default_backends {

namespace {

// The application's data folder keeps the portal's restore token.
constexpr const char* kAppId = "app.nivra.remote";

// The compositor offers no wlr virtual pointer and keyboard, and a compositor is there.
bool virtual_input_missing() {
  auto connection = wayland::Connection::open(nullptr);
  return connection && (!connection->pointer_manager() || !connection->keyboard_manager());
}

}  // namespace

std::shared_ptr<ScreenCapturePlatform> make_screen_capture() {
  if (desktop_kind() == DesktopKind::Wayland) {
    if (!wayland::screencopy_missing()) return wayland::make_screen_capture();
    if (!portal::screencast_missing()) {
      auto data = data_dir_for(kAppId);
      return portal::make_screen_capture(
          data.ok() ? data.value() / std::string(portal::kTokenFileName) : std::filesystem::path());
    }
  }
  // A Wayland desktop with neither keeps the X11 backend, which says why it cannot capture
  // there.
  return x11::make_screen_capture();
}

std::shared_ptr<VideoCompression> make_video_compression() {
  return x264::make_video_compression();
}

std::shared_ptr<EventPoster> make_event_poster() {
  if (desktop_kind() != DesktopKind::Wayland) return x11::make_event_poster();
  if (virtual_input_missing() && !portal::screencast_missing()) return portal::make_event_poster();
  return wayland::make_event_poster();
}

std::shared_ptr<PowerManager> make_power_manager() {
  return desktop_kind() == DesktopKind::Wayland ? wayland::make_power_manager()
                                                : x11::make_power_manager();
}

std::shared_ptr<Clipboard> make_clipboard() {
  return desktop_kind() == DesktopKind::Wayland ? wayland::make_clipboard() : x11::make_clipboard();
}

// The same choices as the factories above.
std::optional<Error> screen_capture_missing() {
  if (desktop_kind() != DesktopKind::Wayland) return x11::screen_capture_missing();
  if (!wayland::screencopy_missing() || !portal::screencast_missing()) return std::nullopt;
  // Neither wlr-screencopy nor the desktop portal: an X program sees only X windows here.
  return permanent_error(std::string(x11::kWaylandSession));
}

std::optional<Error> input_missing() {
  if (desktop_kind() != DesktopKind::Wayland) return x11::input_missing();
  auto wlr = wayland::input_missing();
  if (!wlr || !portal::screencast_missing()) return std::nullopt;
  return permanent_error(std::move(*wlr));
}

}  // namespace nivra::platform::default_backends
